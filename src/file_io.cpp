/*
 * Reads a file whole into memory, and replaces one by writing a temporary file and renaming it
 * over the target, so that other processes find the old content or the new, never a part. Failures
 * are reported under the caller's path, not the temporary one.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen {

Result<std::string, IoError> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last(path));
  std::string content;
  char buffer[1 << 16];
  while (true) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      IoError error = IoError::last(path);
      ::close(fd);
      return std::unexpected(error);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return content;
}

namespace {

bool write_all(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t count = ::write(fd, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    // A write may take fewer bytes than asked, so the next pass continues from here.
    done += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

Result<void, IoError> replace_file_atomically(const std::string& path, const std::string& content,
                                              mode_t mode) {
  // Placed beside the target, because rename cannot cross file systems.
  std::string temporary = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(IoError::last(path));
  auto fail = [&]() {
    // Taken before the cleanup calls, which may change errno.
    IoError error = IoError::last(path);
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  // mkstemp creates the file for its owner only, so the mode is set explicitly. Syncing before the
  // rename keeps the name from reaching data not yet on disk.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) return fail();
  // The descriptor must not be closed twice, so this branch does not use fail.
  if (::close(fd) != 0) {
    IoError error = IoError::last(path);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    IoError error = IoError::last(path);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace quillfen
