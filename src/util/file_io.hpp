// Whole-file reading and writing, and crash-safe replacement of a file.
//
// A file that replaces another is written under a temporary sibling name (hidden, recognisable by
// is_temporary_name), flushed to disk and renamed over its destination, so a crash leaves either
// the old or the new file, never a half-written one. The temporary name exists only between the
// end of the write and the rename where the file system supports unnamed files; elsewhere a crash
// mid-write can leave one behind, which is why the folder walk of the archiver skips such names.
//
// Safe from any thread; two replacements of one file race only on which one ends up in place,
// never on a mixture of both.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace quillfen {

// Reads the whole file at `path`.
Result<std::string, IoError> read_whole_file(const std::string& path);

// read(2) that goes on after interruptions: the number of bytes read (0 at the end of the file),
// or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size);

// Writes all `size` bytes at `data` to `fd`, going on after short writes and interruptions.
// False with errno set when a write fails.
bool write_all(int fd, const void* data, std::size_t size);

// pread(2) of `size` bytes at `offset` into `out`, going on after short reads and interruptions;
// `got` says how many arrived, fewer than `size` only at the end of the file. False with errno
// set when a read fails.
bool pread_full(int fd, void* out, std::size_t size, std::uint64_t offset, std::size_t& got);

// pwrite(2) of all `size` bytes at `data` to `offset`, going on after short writes and
// interruptions. False with errno set when a write fails.
bool pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);

// The process's file mode creation mask (umask) as it is now, read without changing it; nothing
// where the system does not tell it (Linux before 4.7).
std::optional<mode_t> creation_mask();

// Owns an open file descriptor and closes it when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release();

 private:
  int fd_ = -1;
};

// Whether `file_name` is the name of a temporary sibling made by PendingFile.
bool is_temporary_name(std::string_view file_name);

// A file being written to replace `destination`. Write through fd(); commit() flushes it, puts it
// in place and flushes the folder; a PendingFile destroyed without a successful commit leaves the
// destination untouched and removes what it wrote.
class PendingFile {
 public:
  // Opens the file with permission bits exactly `mode` in the destination's folder, which must
  // exist.
  static Result<PendingFile, IoError> create(const std::filesystem::path& destination, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_; }
  // Flushes the file to disk and renames it over the destination, durably.
  Result<void, IoError> commit();
  // Renames the file over the destination without waiting for the disk: after a crash the
  // destination may hold the old file, or the new one whole or in part.
  Result<void, IoError> commit_unflushed();

 private:
  Result<void, IoError> put_in_place(bool flush);

  PendingFile(std::filesystem::path destination, int fd, std::filesystem::path named)
      : destination_(std::move(destination)), fd_(fd), named_(std::move(named)) {}

  std::filesystem::path destination_;
  int fd_ = -1;
  // The temporary sibling's name when the file has one already (no unnamed-file support).
  std::filesystem::path named_;
};

// Keeps the existing file `file` under a fresh temporary sibling name too (a hard link), so that
// it survives `file` being replaced and can be renamed back. Where the file system has no hard
// links, `file` is renamed to that name instead and is missing until something replaces it.
Result<std::filesystem::path, IoError> keep_as_temporary_sibling(const std::filesystem::path& file);

// A fresh temporary sibling name of `destination` that no file holds now. Nothing is created, so
// the name can be written down before it is used; a caller that then finds it taken picks another.
Result<std::filesystem::path, IoError> unused_temporary_sibling(
    const std::filesystem::path& destination);

// Keeps the existing file `file` (a link is kept as itself) under the name `kept` too, as
// keep_as_temporary_sibling does with a name of its own. Fails with EEXIST when `kept` exists.
Result<void, IoError> keep_as(const std::filesystem::path& file, const std::filesystem::path& kept);

// Creates an empty file under a fresh temporary sibling name of `destination` (owner-only) and
// returns its path: a place to prepare a file that is later renamed over `destination`. The
// caller removes it when it is not used.
Result<std::filesystem::path, IoError> reserve_temporary_sibling(
    const std::filesystem::path& destination);

// Replaces the file at `path` with `content` through a PendingFile with permission bits `mode`.
// On failure the old file is untouched.
Result<void, IoError> replace_file_atomically(const std::string& path, const std::string& content,
                                              mode_t mode);

// Replaces the file at `to` with a copy of the file at `from`, like replace_file_atomically,
// without holding the contents in memory.
Result<void, IoError> copy_file_atomically(const std::filesystem::path& from,
                                           const std::filesystem::path& to, mode_t mode);

}  // namespace quillfen
