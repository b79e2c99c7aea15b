// When a backup was made. A backup's date is this machine's local time as text, which two
// machines in different zones, a summer-time change or a clock set back do not order. Every
// archive also carries, in its first entry's header, the UTC moment it was written: with the
// date beside it, that gives the instant the backup was made and the offset of the machine's
// local time then, on any machine that holds the archive, without any record of our own.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace quillfen {

struct BackupInstant {
  // Seconds since the epoch.
  std::int64_t utc = 0;
  // Local time minus UTC at that moment, in seconds.
  std::int32_t offset = 0;

  bool operator==(const BackupInstant&) const = default;
};

// The calendar time of a date "%Y-%m-%d_%H-%M-%S", read as UTC (so that adding seconds never
// meets a change of summer time); nullopt for any other text.
std::optional<std::time_t> calendar_seconds(const std::string& date);

// The instant the backup of `date` was made, from its archive `archive`: nullopt when the date
// is not of the form backups get, the archive holds no entry or cannot be read, or its header
// time is no UTC moment near the date in any zone on earth (an archive another program made).
std::optional<BackupInstant> backup_instant(const std::filesystem::path& archive,
                                            const std::string& date);

// The moment a backup counts as made when backups are put in order: its instant, or else its
// date read as this machine's local time; nullopt for a date of no known form.
std::optional<std::int64_t> creation_moment(const std::filesystem::path& archive,
                                            const std::string& date);

// Whether `instant` lies beyond this machine's clock by more than two machines' clocks can
// differ: it was made on a machine whose clock runs ahead, or this one runs behind.
bool is_in_the_future(const BackupInstant& instant);

}  // namespace quillfen
