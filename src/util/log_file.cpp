#include "util/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <streambuf>
#include <string>
#include <unordered_map>

#include "util/file_io.hpp"

namespace quillfen {
namespace {

// "2026-12-16 07:50:04 [1234] text\n".
std::string stamped_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, length);
  line += " [" + std::to_string(getpid()) + "] ";
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// The log file opened for appending and locked, unless it was rotated away (renamed) between
// the open and the lock: then an empty descriptor, and the caller opens the new one.
OwnedFd open_locked(const std::filesystem::path& path) {
  OwnedFd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return {};
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  struct stat opened {};
  struct stat named {};
  if (fstat(fd.get(), &opened) != 0 || stat(path.c_str(), &named) != 0) return {};
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return {};
  // A log made by hand or by an older version may be readable by others; ours never is.
  if ((opened.st_mode & 077) != 0) fchmod(fd.get(), opened.st_mode & 0700);
  return fd;
}

std::uint64_t size_of(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::filesystem::path older_generation(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  older += ".1";
  return older;
}

struct LogTarget {
  std::filesystem::path path;
  std::uint64_t limit_bytes = kLogLimitBytes;
  bool started = false;
};

LogTarget& target() {
  static LogTarget log;
  return log;
}

// A stream buffer that passes everything on to the stream's own buffer and sends each complete
// line to the log. It keeps no buffer of its own (every character reaches overflow or xsputn),
// so what the stream shows and when is unchanged; the unfinished line lives per thread, so
// threads writing at once never share state here.
class LineCopy : public std::streambuf {
 public:
  explicit LineCopy(std::streambuf* original) : original_(original) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char character = traits_type::to_char_type(c);
    collect(&character, 1);
    return original_->sputc(character);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    collect(text, static_cast<std::size_t>(count));
    return original_->sputn(text, count);
  }
  int sync() override { return original_->pubsync(); }

 private:
  void collect(const char* text, std::size_t count) {
    thread_local std::unordered_map<const LineCopy*, std::string> pending;
    std::string& line = pending[this];
    for (std::size_t i = 0; i < count; ++i) {
      if (text[i] != '\n') {
        line += text[i];
        continue;
      }
      log_line(line);
      line.clear();
    }
  }

  std::streambuf* original_;
};

}  // namespace

bool append_log_line(const std::filesystem::path& path, std::string_view text,
                     std::uint64_t limit_bytes) {
  const std::string line = stamped_line(text);
  // A handful of tries: each lost one means another process rotated the file just then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    OwnedFd fd = open_locked(path);
    if (fd.get() < 0) continue;
    std::uint64_t size = size_of(fd.get());
    if (size > 0 && size + line.size() > limit_bytes) {
      // Still under the lock, so no other process writes to it while it becomes the older
      // generation; their next open finds the new file.
      if (rename(path.c_str(), older_generation(path).c_str()) != 0) return false;
      continue;
    }
    // A line cut short (a full disk, a writer killed mid-line) is ended first, so that it never
    // runs into this one.
    char last = '\n';
    std::size_t got = 0;
    if (size > 0 && pread_full(fd.get(), &last, 1, size - 1, got) && got == 1 && last != '\n') {
      const std::string ended = "\n" + line;
      return write_all(fd.get(), ended.data(), ended.size());
    }
    return write_all(fd.get(), line.data(), line.size());
  }
  return false;
}

void start_log(std::filesystem::path path, std::uint64_t limit_bytes) {
  LogTarget& log = target();
  log.path = std::move(path);
  log.limit_bytes = limit_bytes;
  log.started = true;
}

void log_line(std::string_view text) {
  const LogTarget& log = target();
  if (!log.started) return;
  append_log_line(log.path, text, log.limit_bytes);
}

Result<std::filesystem::path, IoError> existing_log_file() {
  const LogTarget& log = target();
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(
      log.started ? log.path : std::filesystem::path(kLogFileName), error);
  if (error) return std::unexpected(IoError(error, kLogFileName));
  OwnedFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(IoError::last(path.string()));
  return path;
}

void copy_standard_streams_to_log() {
  // They live as long as the process: the streams may be written to until its very end.
  static LineCopy out(std::cout.rdbuf());
  static LineCopy err(std::cerr.rdbuf());
  std::cout.rdbuf(&out);
  std::cerr.rdbuf(&err);
}

}  // namespace quillfen
