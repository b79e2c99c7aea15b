#include "archive/file_stamp.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "archive/zip_writer.hpp"
#include "util/file_io.hpp"

namespace quillfen::zip {

namespace {

std::chrono::nanoseconds as_duration(const struct timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

Result<FileStamp, IoError> stamp_of(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last(path));
  return stamp_from(st);
}

// How much longer the file stamped `stamp` must be left alone. Its age is that of its last
// write (a truncation is one); a change of its mode or links alone cannot tear its contents.
// File times come from the kernel's coarse clock, so the age is measured on it; a time in the
// future (the clock was set back) says nothing and needs no wait.
std::chrono::nanoseconds settle_left(const FileStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  auto age = as_duration(now) - as_duration(stamp.modified);
  struct timespec tick {};
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  if (age < -2 * as_duration(tick) || age >= kSettleTime) return std::chrono::nanoseconds(0);
  // One more tick, since a change within the current one may still be dated to it.
  return kSettleTime - std::max(age, std::chrono::nanoseconds(0)) + as_duration(tick);
}

// Reads the rest of `fd` into `buffer`, which is sized from `size_hint` and grows if the file
// does. Once `size_hint` bytes (more than none) are in, the end is not read for: the caller
// compares the file's stamp afterwards, which tells a file that grew meanwhile.
Result<void, IoError> read_whole(int fd, Buffer& buffer, std::uint64_t size_hint,
                                 const std::string& path) {
  buffer.reserve_discarding(static_cast<std::size_t>(size_hint) + 1);
  std::size_t size = 0;
  while (true) {
    if (size == buffer.capacity()) {
      if (size >= kMaxFileSize) return std::unexpected(large_file_error(path));
      buffer.set_size(size);
      buffer.reserve_keeping(size * 2);
    }
    ssize_t n = read_some(fd, buffer.data() + size, buffer.capacity() - size);
    if (n < 0) return std::unexpected(IoError::last(path));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == size_hint) break;
  }
  buffer.set_size(size);
  return {};
}

}  // namespace

FileStamp stamp_from(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

Result<FileStamp, IoError> open_settled(int& fd, const std::string& path, int& rereads) {
  auto give_up = [&fd](IoError error) -> Result<FileStamp, IoError> {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return std::unexpected(std::move(error));
  };
  while (true) {
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return give_up(IoError::last(path));
    auto stamp = stamp_of(fd, path);
    if (!stamp) return give_up(stamp.error());
    auto wait = settle_left(*stamp);
    if (wait.count() == 0) return stamp;
    std::this_thread::sleep_for(wait);
    auto again = stamp_of(fd, path);
    if (!again) return give_up(again.error());
    if (same(*stamp, *again)) return again;
    ::close(fd);
    fd = -1;
    if (rereads == kRereadsOfChangingFile) return give_up(being_written_error(path));
    ++rereads;
  }
}

Result<bool, IoError> read_was_whole(int fd, const std::string& path, const FileStamp& before,
                                     std::uint64_t bytes_read) {
  auto after = stamp_of(fd, path);
  if (!after) return std::unexpected(after.error());
  if (!same(before, *after) || bytes_read != before.size) return false;
  // Replaced by a rename: what we read is a whole file, but no longer the save.
  struct stat now_at_path {};
  return ::stat(path.c_str(), &now_at_path) == 0 && now_at_path.st_dev == before.device &&
         now_at_path.st_ino == before.inode;
}

Result<FileStamp, IoError> read_whole_version(const std::string& path, Buffer& buffer) {
  int rereads = 0;
  while (true) {
    int fd = -1;
    auto stamp = open_settled(fd, path, rereads);
    if (!stamp) return std::unexpected(stamp.error());
    OwnedFd closer(fd);
    if (auto r = read_whole(fd, buffer, stamp->size, path); !r) return std::unexpected(r.error());
    auto whole = read_was_whole(fd, path, *stamp, buffer.size());
    if (!whole) return std::unexpected(whole.error());
    if (*whole) return *stamp;
    if (rereads == kRereadsOfChangingFile) return std::unexpected(being_written_error(path));
    ++rereads;
  }
}

Result<FileStamp, IoError> read_listed_version(const std::string& path, const FileStamp& listed,
                                               Buffer& buffer) {
  if (settle_left(listed).count() == 0) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(IoError::last(path));
    if (auto r = read_whole(fd.get(), buffer, listed.size, path); !r) {
      return std::unexpected(r.error());
    }
    auto after = stamp_of(fd.get(), path);
    if (!after) return std::unexpected(after.error());
    if (same(listed, *after) && buffer.size() == listed.size) return listed;
  }
  return read_whole_version(path, buffer);
}

}  // namespace quillfen::zip
