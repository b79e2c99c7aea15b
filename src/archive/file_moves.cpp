#include "archive/file_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_format.hpp"
#include "file_io.hpp"

namespace quillfen::zip {

namespace {

namespace fs = std::filesystem;

FsError from_io(std::error_code code, const fs::path& path) {
  FsErrorKind kind =
      code == std::errc::no_such_file_or_directory ? FsErrorKind::NotFound : FsErrorKind::Io;
  return FsError(kind, IoError(code, path.string()).display());
}

FsError last_io(const fs::path& path) {
  return from_io(std::error_code(errno, std::generic_category()), path);
}

std::string quoted(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

Result<void, FsError> copy_contents(int from, int to, const fs::path& source,
                                    const fs::path& destination) {
  while (true) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(last_io(destination));
    }
    break;
  }
  std::vector<char> buffer(1u << 20);
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io(source));
    }
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) {
      return std::unexpected(last_io(destination));
    }
  }
}

// What the file put at a destination takes from the live file it replaces: its permission bits
// and owner. Nothing for a destination that holds no file yet.
struct LiveAttributes {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// Gives the open `fd` the live file's owner (where we may) and bits; the owner first, since a
// change of owner clears set-id bits.
Result<void, FsError> take_attributes(int fd, const LiveAttributes& live, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io(path));
  if (st.st_uid != live.owner || st.st_gid != live.group) {
    // Only a privileged restore can give a file away; anyone else writes files of their own.
    if (::fchown(fd, live.owner, live.group) != 0 && errno != EPERM) {
      return std::unexpected(last_io(path));
    }
  }
  if (::fchmod(fd, live.mode) != 0) return std::unexpected(last_io(path));
  return {};
}

// Copies `source` to a temporary sibling of `destination` and renames it over `destination`.
Result<void, FsError> copy_then_rename(const fs::path& source, const fs::path& destination,
                                       const std::optional<LiveAttributes>& live) {
  int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return std::unexpected(last_io(source));
  FdCloser closer(from);
  struct stat st {};
  if (::fstat(from, &st) != 0) return std::unexpected(last_io(source));
  auto to = PendingFile::create(destination, live ? live->mode : st.st_mode & 0777);
  if (!to) return std::unexpected(from_io(to.error().code, destination));
  if (auto copied = copy_contents(from, to->fd(), source, destination); !copied) return copied;
  if (live) {
    if (auto r = take_attributes(to->fd(), *live, destination); !r) return r;
  }
  if (auto done = to->commit(); !done)
    return std::unexpected(from_io(done.error().code, destination));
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

// Where a file for `destination` is written: a link to a file elsewhere (a synced folder, say)
// keeps its link and the contents go to where it points.
fs::path write_target(const fs::path& destination) {
  std::error_code error;
  if (fs::is_symlink(destination, error) && fs::exists(destination, error)) {
    fs::path target = fs::canonical(destination, error);
    if (!error) return target;
  }
  return destination;
}

Result<void, FsError> put_in_place(const fs::path& source, const fs::path& destination_path,
                                   MoveJournal& journal) {
  fs::path destination = write_target(destination_path);
  struct stat live {};
  bool exists = ::lstat(destination.c_str(), &live) == 0;
  std::optional<LiveAttributes> attributes;
  if (exists && S_ISREG(live.st_mode)) {
    attributes =
        LiveAttributes{static_cast<mode_t>(live.st_mode & 07777), live.st_uid, live.st_gid};
  }
  // Kept until the whole restore has succeeded, so that it can be put back.
  if (exists && !S_ISDIR(live.st_mode)) {
    auto kept = keep_as_temporary_sibling(destination);
    if (!kept) return std::unexpected(from_io(kept.error().code, destination));
    journal.replaced(destination, *kept);
  }
  if (attributes) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_io(source));
    FdCloser closer(fd);
    if (auto r = take_attributes(fd, *attributes, source); !r) return r;
  }
  // Within one file system a rename is the atomic replacement itself.
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    if (errno != EXDEV) return std::unexpected(last_io(destination));
    if (auto r = copy_then_rename(source, destination, attributes); !r) return r;
    if (::unlink(source.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_io(source));
  }
  if (!exists) journal.added_file(destination);
  return {};
}

// The file system holding `folder` or, when it does not exist yet, its nearest existing parent.
Result<dev_t, FsError> device_of(fs::path folder) {
  while (true) {
    struct stat st {};
    fs::path probe = folder.empty() ? fs::path(".") : folder;
    if (::stat(probe.c_str(), &st) == 0) return st.st_dev;
    if (errno != ENOENT || folder.empty() || folder == folder.parent_path()) {
      return std::unexpected(last_io(probe));
    }
    folder = folder.parent_path();
  }
}

fs::path existing_folder_of(fs::path folder) {
  std::error_code error;
  while (!folder.empty() && !fs::exists(folder, error) && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

// ---- SpaceNeeds --------------------------------------------------------------------------------

Result<void, FsError> SpaceNeeds::count(dev_t device, const fs::path& probe, std::uint64_t bytes,
                                        const fs::path& what) {
  auto [it, first_sight] = file_systems_.try_emplace(device);
  FileSystem& system = it->second;
  if (first_sight) {
    struct statvfs vfs {};
    if (::statvfs(probe.c_str(), &vfs) != 0) return std::unexpected(last_io(probe));
    system.block = vfs.f_frsize != 0 ? vfs.f_frsize : 1;
    system.available = static_cast<std::uint64_t>(vfs.f_bavail) * system.block;
  }
  system.needed += (bytes + system.block - 1) / system.block * system.block;
  ++files_counted_;
  if (system.needed > system.available && system.first_beyond.empty()) {
    system.first_beyond = what;
    system.counted_at = files_counted_;
  }
  return {};
}

Result<void, FsError> SpaceNeeds::add_bytes(const fs::path& folder, std::uint64_t bytes,
                                            const fs::path& what) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_io(folder));
  return count(st.st_dev, folder, bytes, what);
}

Result<void, FsError> SpaceNeeds::add(const fs::path& source, const fs::path& destination) {
  struct stat top {};
  if (::lstat(source.c_str(), &top) != 0) return std::unexpected(last_io(source));
  auto add_file = [&](const fs::path& target, std::uint64_t size) -> Result<void, FsError> {
    fs::path folder = write_target(target).parent_path();
    auto known = folder_devices_.find(folder);
    if (known == folder_devices_.end()) {
      auto device = device_of(folder);
      if (!device) return std::unexpected(device.error());
      known = folder_devices_.emplace(folder, *device).first;
    }
    // A rename moves the file without writing its bytes again.
    if (known->second == top.st_dev) return {};
    return count(known->second, existing_folder_of(folder), size, target);
  };
  if (S_ISREG(top.st_mode)) {
    return add_file(destination, static_cast<std::uint64_t>(top.st_size));
  }
  std::error_code error;
  fs::recursive_directory_iterator it(source, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(last_io(it->path()));
    if (!S_ISREG(st.st_mode)) continue;
    fs::path target = destination / it->path().lexically_relative(source);
    if (auto r = add_file(target, static_cast<std::uint64_t>(st.st_size)); !r) {
      return r;
    }
  }
  if (error) return std::unexpected(from_io(error, source));
  return {};
}

Result<void, FsError> SpaceNeeds::check() const {
  const FileSystem* short_one = nullptr;
  for (const auto& [device, system] : file_systems_) {
    if (system.first_beyond.empty()) continue;
    if (short_one == nullptr || system.counted_at < short_one->counted_at) short_one = &system;
  }
  if (short_one == nullptr) return {};
  return std::unexpected(FsError(
      FsErrorKind::Io, "Not enough free space to restore " + quoted(short_one->first_beyond) +
                           ": " + std::to_string(short_one->needed) +
                           " bytes to write on its file system, " +
                           std::to_string(short_one->available) + " bytes free"));
}

// ---- MoveJournal -------------------------------------------------------------------------------

void MoveJournal::replaced(const fs::path& live, const fs::path& kept) {
  steps_.push_back({Change::Replaced, live, kept});
}

void MoveJournal::added_file(const fs::path& live) {
  steps_.push_back({Change::AddedFile, live, {}});
}

void MoveJournal::made_folder(const fs::path& live) {
  steps_.push_back({Change::MadeFolder, live, {}});
}

void MoveJournal::added_folder(const fs::path& live) {
  steps_.push_back({Change::AddedFolder, live, {}});
}

Result<void, FsError> MoveJournal::undo() {
  std::optional<FsError> first;
  auto note = [&first](const fs::path& path) {
    if (!first) first = last_io(path);
  };
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    std::error_code error;
    switch (step->change) {
      case Change::Replaced:
        // When the replacement never happened, both names are one file and the rename does
        // nothing: the kept name then goes on its own.
        if (::rename(step->kept.c_str(), step->live.c_str()) != 0) note(step->live);
        if (::unlink(step->kept.c_str()) != 0 && errno != ENOENT) note(step->kept);
        break;
      case Change::AddedFile:
        if (::unlink(step->live.c_str()) != 0 && errno != ENOENT) note(step->live);
        break;
      case Change::MadeFolder:
        if (::rmdir(step->live.c_str()) != 0 && errno != ENOENT) note(step->live);
        break;
      case Change::AddedFolder:
        fs::remove_all(step->live, error);
        if (error && !first) first = from_io(error, step->live);
        break;
    }
  }
  steps_.clear();
  if (first) return std::unexpected(*first);
  return {};
}

void MoveJournal::commit() {
  for (const Step& step : steps_) {
    if (step.change == Change::Replaced) ::unlink(step.kept.c_str());
  }
  steps_.clear();
}

MoveJournal::~MoveJournal() {
  if (!steps_.empty()) (void)undo();
}

// ---- Moves -------------------------------------------------------------------------------------

Result<void, FsError> move_folder(const fs::path& source, const fs::path& destination,
                                  const std::vector<fs::path>& keep_out, MoveJournal& journal) {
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
  if (!fs::exists(fs::symlink_status(destination, error)) &&
      ::rename(source.c_str(), destination.c_str()) == 0) {
    journal.added_folder(destination);
    return {};
  }

  // Folders in pre-order (the source itself first), then files.
  std::vector<fs::path> folders{fs::path()};
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(source, fs::directory_options::follow_directory_symlink,
                                      error);
  if (error) return std::unexpected(from_io(error, source));
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(from_io(error, source));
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
      if (!fs::exists(fs::symlink_status(target, error)) &&
          ::rename(path.c_str(), target.c_str()) == 0) {
        journal.added_folder(target);
        it.disable_recursion_pending();
        continue;
      }
      folders.push_back(std::move(relative));
    } else {
      files.push_back(std::move(relative));
    }
  }
  if (error) return std::unexpected(from_io(error, source));

  for (const fs::path& relative : folders) {
    fs::path target = relative.empty() ? destination : destination / relative;
    if (fs::exists(target, error)) continue;
    if (::mkdir(target.c_str(), 0777) != 0) {
      if (errno != EEXIST) return std::unexpected(last_io(target));
      continue;
    }
    journal.made_folder(target);
  }
  for (const fs::path& relative : files) {
    if (auto r = put_in_place(source / relative, destination / relative, journal); !r) return r;
  }
  fs::remove_all(source, error);
  if (error) return std::unexpected(from_io(error, source));
  return {};
}

Result<void, FsError> move_file(const fs::path& source, const fs::path& destination,
                                MoveJournal& journal) {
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
  if (auto r = put_in_place(source, destination, journal); !r) return r;
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_io(source));
  return {};
}

}  // namespace quillfen::zip
