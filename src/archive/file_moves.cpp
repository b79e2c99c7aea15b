#include "archive/file_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/zip_format.hpp"
#include "file_io.hpp"

namespace quillfen::zip {

namespace {

namespace fs = std::filesystem;

FsError from_io(std::error_code code) {
  FsErrorKind kind =
      code == std::errc::no_such_file_or_directory ? FsErrorKind::NotFound : FsErrorKind::Io;
  return FsError(kind, IoError(code).display());
}

FsError last_io() {
  return from_io(std::error_code(errno, std::generic_category()));
}

std::string quoted(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

Result<void, FsError> copy_contents(int from, int to) {
  while (true) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(last_io());
    }
    break;
  }
  std::vector<char> buffer(1u << 20);
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io());
    }
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) {
      return std::unexpected(last_io());
    }
  }
}

// Copies `source` to a temporary sibling of `destination` and renames it over `destination`.
Result<void, FsError> copy_then_rename(const fs::path& source, const fs::path& destination) {
  int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return std::unexpected(last_io());
  FdCloser closer(from);
  struct stat st {};
  if (::fstat(from, &st) != 0) return std::unexpected(last_io());
  auto to = PendingFile::create(destination, st.st_mode & 0777);
  if (!to) return std::unexpected(from_io(to.error().code));
  if (auto copied = copy_contents(from, to->fd()); !copied) return copied;
  if (auto done = to->commit(); !done) return std::unexpected(from_io(done.error().code));
  return {};
}

// Whether the existing folder `path` is one of `folders`.
bool is_one_of(const fs::path& path, const std::vector<fs::path>& folders) {
  std::error_code error;
  for (const fs::path& folder : folders) {
    if (fs::equivalent(path, folder, error)) return true;
  }
  return false;
}

Result<void, FsError> put_in_place(const fs::path& source, fs::path destination) {
  // A save that is a link to a file elsewhere (a synced folder, say) keeps its link: the
  // contents go to where it points.
  std::error_code error;
  if (fs::is_symlink(destination, error) && fs::exists(destination, error)) {
    fs::path target = fs::canonical(destination, error);
    if (!error) destination = target;
  }
  // Within one file system a rename is the atomic replacement itself.
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(last_io());
  if (auto r = copy_then_rename(source, destination); !r) return r;
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_io());
  return {};
}

}  // namespace

Result<void, FsError> move_folder(const fs::path& source, const fs::path& destination,
                                  const std::vector<fs::path>& keep_out) {
  bool text = is_utf8(source.native());
  std::error_code error;
  if (!fs::exists(source, error)) {
    return std::unexpected(
        FsError(FsErrorKind::NotFound, text ? "Path " + quoted(source) + " does not exist"
                                            : "Path does not exist or you don't have access!"));
  }
  if (!fs::is_directory(source, error)) {
    return std::unexpected(
        FsError(FsErrorKind::InvalidFolder,
                text ? "Path " + quoted(source) + " is not a directory or you don't have access!"
                     : "Path is not a directory or you don't have access!"));
  }
  if (!source.has_filename()) {
    return std::unexpected(FsError(FsErrorKind::InvalidFolder, "Invalid folder from"));
  }

  // A folder missing at the destination is moved over whole: one rename instead of a walk, and
  // no emptied scratch folders to delete afterwards (each deletion can cost a synchronous
  // discard on the disk).
  if (!fs::exists(destination, error) && ::rename(source.c_str(), destination.c_str()) == 0) {
    return {};
  }

  // Folders in pre-order (the source itself first), then files.
  std::vector<fs::path> folders{fs::path()};
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(source, fs::directory_options::follow_directory_symlink,
                                      error);
  if (error) return std::unexpected(from_io(error));
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(from_io(error));
    const fs::path& path = it->path();
    if (!is_utf8(path.native())) {
      return std::unexpected(FsError(FsErrorKind::InvalidPath, "Invalid path"));
    }
    fs::path relative = path.lexically_relative(source);
    if (it->is_directory(error)) {
      fs::path target = destination / relative;
      if (is_one_of(target, keep_out)) {
        it.disable_recursion_pending();
        continue;
      }
      if (!fs::exists(target, error) && ::rename(path.c_str(), target.c_str()) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      folders.push_back(std::move(relative));
    } else {
      files.push_back(std::move(relative));
    }
  }
  if (error) return std::unexpected(from_io(error));

  for (const fs::path& relative : folders) {
    fs::path target = relative.empty() ? destination : destination / relative;
    if (fs::exists(target, error)) continue;
    if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_io());
  }
  for (const fs::path& relative : files) {
    if (auto r = put_in_place(source / relative, destination / relative); !r) return r;
  }
  fs::remove_all(source, error);
  if (error) return std::unexpected(from_io(error));
  return {};
}

Result<void, FsError> move_file(const fs::path& source, const fs::path& destination) {
  bool text = is_utf8(source.native());
  std::error_code error;
  if (!fs::exists(source, error)) {
    return std::unexpected(
        FsError(FsErrorKind::NotFound,
                text ? "Path " + quoted(source) + " does not exist or you don't have access!"
                     : "Path does not exist or you don't have access!"));
  }
  if (!fs::is_regular_file(source, error)) {
    return std::unexpected(
        FsError(FsErrorKind::InvalidFile,
                text ? "Path " + quoted(source) + " is not a file!" : "Path is not a file!"));
  }
  if (auto r = put_in_place(source, destination); !r) return r;
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_io());
  return {};
}

}  // namespace quillfen::zip
