#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "util/memory.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

// Temporary siblings are named ".<destination name>.quillfen-tmp-<six random characters>".
constexpr std::string_view kTemporaryMarker = ".quillfen-tmp-";
constexpr std::size_t kRandomLength = 6;

IoError error_for(const fs::path& path) {
  return IoError::last(path.string());
}

// A fresh temporary sibling name for `destination`, not created yet.
fs::path sibling_template(const fs::path& destination) {
  return destination.parent_path() /
         ("." + destination.filename().string() + std::string(kTemporaryMarker) + "XXXXXX");
}

// A temporary sibling name for `destination` with a random part drawn here, not created yet.
// Nothing is reserved on disk (as mkstemp would), so nothing can be left behind if a step fails.
Result<fs::path, IoError> random_sibling_name(const fs::path& destination) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kRandomLength];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return std::unexpected(error_for(destination));
  }
  std::string name = "." + destination.filename().string() + std::string(kTemporaryMarker);
  for (unsigned char byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return destination.parent_path() / name;
}

// Links `existing` (followed when `flags` says so) under a fresh temporary sibling name of
// `destination`.
Result<fs::path, IoError> link_fresh_sibling(const char* existing, int flags,
                                             const fs::path& destination) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = random_sibling_name(destination);
    if (!name) return name;
    if (::linkat(AT_FDCWD, existing, AT_FDCWD, name->c_str(), flags) == 0) return name;
    if (errno != EEXIST) return std::unexpected(error_for(destination));
  }
  return std::unexpected(
      IoError(std::make_error_code(std::errc::file_exists), destination.string()));
}

// Gives the unnamed file `fd` a temporary sibling name of `destination`.
Result<fs::path, IoError> name_unnamed_file(int fd, const fs::path& destination) {
  std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  return link_fresh_sibling(proc_path.c_str(), AT_SYMLINK_FOLLOW, destination);
}

}  // namespace

Result<std::string, IoError> read_whole_file(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::last(path));
  // Sized from the file, so a large one is read straight into place; the end is still read for,
  // since a file may grow meanwhile or report no size (a pipe, /proc).
  struct stat st {};
  std::size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0
                             ? static_cast<std::size_t>(st.st_size)
                             : std::size_t{0};
  std::string content;
  content.resize_and_overwrite(expected + 1, [](char* data, std::size_t size) {
    prefault(data, size);
    return size;
  });
  std::size_t size = 0;
  while (true) {
    if (size == content.size()) content.resize(std::max<std::size_t>(2 * size, 1u << 16));
    ssize_t count = read_some(fd.get(), content.data() + size, content.size() - size);
    if (count < 0) return std::unexpected(IoError::last(path));
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
  }
  content.resize(size);
  return content;
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
  while (true) {
    ssize_t count = ::read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size != 0) {
    ssize_t count = ::write(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

Result<fs::path, IoError> reserve_temporary_sibling(const fs::path& destination) {
  std::string name = sibling_template(destination).string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(error_for(destination));
  ::close(fd);
  return fs::path(name);
}

std::optional<mode_t> creation_mask() {
  // umask() itself can only be read by setting it, which other threads would see meanwhile.
  auto status = read_whole_file("/proc/self/status");
  if (!status) return std::nullopt;
  std::size_t at = status->find("\nUmask:\t");
  if (at == std::string::npos) return std::nullopt;
  const char* digits = status->c_str() + at + 8;
  char* end = nullptr;
  unsigned long mask = std::strtoul(digits, &end, 8);
  if (end == digits || mask > 0777) return std::nullopt;
  return static_cast<mode_t>(mask);
}

bool is_temporary_name(std::string_view file_name) {
  std::size_t marker = file_name.rfind(kTemporaryMarker);
  return file_name.size() > 1 && file_name.front() == '.' && marker != std::string_view::npos &&
         marker > 1 && file_name.size() - marker - kTemporaryMarker.size() == kRandomLength;
}

Result<PendingFile, IoError> PendingFile::create(const fs::path& destination, mode_t mode) {
  fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  // An unnamed file vanishes with the process, so a crash mid-write leaves nothing behind. It is
  // given a name through /proc at the commit, so it needs /proc.
  static const bool can_name_unnamed = ::access("/proc/self/fd", F_OK) == 0;
  // Readable too, so a download can be checked before it is put in place.
  int fd = can_name_unnamed ? ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode) : -1;
  fs::path named;
  if (fd < 0) {
    if (can_name_unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
        errno != ENOENT) {
      return std::unexpected(error_for(destination));
    }
    std::string name = sibling_template(destination).string();
    fd = ::mkstemp(name.data());
    if (fd < 0) return std::unexpected(error_for(destination));
    named = name;
  }
  PendingFile file(destination, fd, named);
  if (::fchmod(fd, mode) != 0) return std::unexpected(error_for(destination));
  return file;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      fd_(std::exchange(other.fd_, -1)),
      named_(std::move(other.named_)) {
  other.named_.clear();
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!named_.empty()) ::unlink(named_.c_str());
}

Result<void, IoError> PendingFile::commit() {
  return put_in_place(true);
}

Result<void, IoError> PendingFile::commit_unflushed() {
  return put_in_place(false);
}

Result<void, IoError> PendingFile::put_in_place(bool flush) {
  if (flush && ::fsync(fd_) != 0) return std::unexpected(error_for(destination_));
  if (named_.empty()) {
    auto named = name_unnamed_file(fd_, destination_);
    if (!named) return std::unexpected(named.error());
    named_ = std::move(*named);
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(error_for(destination_));
  if (::rename(named_.c_str(), destination_.c_str()) != 0) {
    return std::unexpected(error_for(destination_));
  }
  named_.clear();
  if (!flush) return {};
  // The rename is durable only once the folder that records it is.
  fs::path folder = destination_.parent_path().empty() ? fs::path(".") : destination_.parent_path();
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return {};
}

Result<void, IoError> replace_file_atomically(const std::string& path, const std::string& content,
                                              mode_t mode) {
  auto file = PendingFile::create(path, mode);
  if (!file) return std::unexpected(file.error());
  if (!write_all(file->fd(), content.data(), content.size())) {
    return std::unexpected(IoError::last(path));
  }
  return file->commit();
}

Result<fs::path, IoError> unused_temporary_sibling(const fs::path& destination) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = sibling_template(destination).string();
    for (std::size_t i = name.size() - kRandomLength; i < name.size(); ++i) {
      name[i] = kLetters[pick(random)];
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return fs::path(name);
    return std::unexpected(error_for(destination));
  }
  return std::unexpected(
      IoError(std::make_error_code(std::errc::file_exists), destination.string()));
}

Result<void, IoError> keep_as(const fs::path& file, const fs::path& kept) {
  // Not following a link: a link is kept as itself, as the rename that replaces it would drop it.
  if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), 0) == 0) return {};
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK)
    return std::unexpected(error_for(file));
  // No hard links here: the file itself takes the name, and is missing until it is replaced.
  struct stat st {};
  if (::lstat(kept.c_str(), &st) == 0) {
    return std::unexpected(IoError(std::make_error_code(std::errc::file_exists), kept.string()));
  }
  if (::rename(file.c_str(), kept.c_str()) != 0) return std::unexpected(error_for(file));
  return {};
}

Result<fs::path, IoError> keep_as_temporary_sibling(const fs::path& file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = unused_temporary_sibling(file);
    if (!name) return std::unexpected(name.error());
    auto kept = keep_as(file, *name);
    if (kept) return std::move(*name);
    // Another writer took the name between the check and the link.
    if (kept.error().code != std::errc::file_exists) return std::unexpected(kept.error());
  }
  return std::unexpected(IoError(std::make_error_code(std::errc::file_exists), file.string()));
}

bool pread_full(int fd, void* out, std::size_t size, std::uint64_t offset, std::size_t& got) {
  char* bytes = static_cast<char*>(out);
  got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const char* bytes = static_cast<const char*>(data);
  while (size != 0) {
    ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void, IoError> copy_file_atomically(const std::filesystem::path& from,
                                           const std::filesystem::path& to, mode_t mode) {
  OwnedFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(IoError::last(from.string()));
  auto file = PendingFile::create(to, mode);
  if (!file) return std::unexpected(file.error());
  std::vector<char> piece(1u << 20);
  while (true) {
    ssize_t n = read_some(source.get(), piece.data(), piece.size());
    if (n < 0) return std::unexpected(IoError::last(from.string()));
    if (n == 0) break;
    if (!write_all(file->fd(), piece.data(), static_cast<std::size_t>(n))) {
      return std::unexpected(IoError::last(to.string()));
    }
  }
  return file->commit();
}

}  // namespace quillfen
