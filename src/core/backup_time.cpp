#include "core/backup_time.hpp"

#include <fcntl.h>

#include <cstdio>

#include "archive/zip_format.hpp"
#include "util/file_io.hpp"

namespace quillfen {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kQuarterHour = 15 * 60;
// Local times on earth run from 12 hours behind UTC to 14 hours ahead, in steps of a quarter of
// an hour.
constexpr std::int64_t kEarliestOffset = -12 * 3600;
constexpr std::int64_t kLatestOffset = 14 * 3600;
// Header times count in steps of two seconds, rounded down.
constexpr std::int64_t kHeaderStep = 2;
// How far ahead of this machine's clock another machine's may run before its times count as
// not yet come.
constexpr std::int64_t kClockSpread = 10 * 60;

// The UTC moment in the header of the archive's first entry.
std::optional<std::int64_t> first_header_time(const fs::path& archive) {
  OwnedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::uint8_t header[zip::kLocalHeaderSize];
  std::size_t got = 0;
  if (!pread_full(fd.get(), header, sizeof header, 0, got) || got != sizeof header ||
      zip::load32(header) != zip::kLocalHeaderSignature) {
    return std::nullopt;
  }
  std::uint16_t time = zip::load16(header + 10);
  std::uint16_t date = zip::load16(header + 12);
  std::tm fields{};
  fields.tm_year = 80 + (date >> 9);
  fields.tm_mon = ((date >> 5) & 0xF) - 1;
  fields.tm_mday = date & 0x1F;
  fields.tm_hour = time >> 11;
  fields.tm_min = (time >> 5) & 0x3F;
  fields.tm_sec = (time & 0x1F) * 2;
  if (fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_mday == 0 || fields.tm_hour > 23 ||
      fields.tm_min > 59 || fields.tm_sec > 59) {
    return std::nullopt;
  }
  return ::timegm(&fields);
}

}  // namespace

std::optional<std::time_t> calendar_seconds(const std::string& date) {
  std::tm fields{};
  char tail = 0;
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d_%2d-%2d-%2d%c", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &tail) != 6) {
    return std::nullopt;
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  std::time_t when = ::timegm(&fields);
  return when;
}

std::optional<BackupInstant> backup_instant(const fs::path& archive, const std::string& date) {
  std::optional<std::time_t> local = calendar_seconds(date);
  if (!local) return std::nullopt;
  std::optional<std::int64_t> written = first_header_time(archive);
  if (!written) return std::nullopt;
  // The first entry is written a moment after the date is taken, and its time is rounded down
  // to two seconds: the offset is the first quarter hour at or after the difference, less one
  // header step, as long as the writing took less than a quarter of an hour.
  std::int64_t difference = *local - *written - kHeaderStep;
  std::int64_t offset = difference >= 0 ? (difference + kQuarterHour - 1) / kQuarterHour
                                        : -(-difference / kQuarterHour);
  offset *= kQuarterHour;
  if (offset < kEarliestOffset || offset > kLatestOffset) return std::nullopt;
  return BackupInstant{*local - offset, static_cast<std::int32_t>(offset)};
}

std::optional<std::int64_t> creation_moment(const fs::path& archive, const std::string& date) {
  if (auto instant = backup_instant(archive, date)) return instant->utc;
  std::optional<std::time_t> local = calendar_seconds(date);
  if (!local) return std::nullopt;
  std::tm fields{};
  ::gmtime_r(&*local, &fields);
  fields.tm_isdst = -1;
  return ::mktime(&fields);
}

bool is_in_the_future(const BackupInstant& instant) {
  return instant.utc > static_cast<std::int64_t>(std::time(nullptr)) + kClockSpread;
}

}  // namespace quillfen
