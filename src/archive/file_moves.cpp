#include "archive/file_moves.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/zip_format.hpp"
#include "util/file_io.hpp"
#include "util/json_text.hpp"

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
    ssize_t n = read_some(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) return std::unexpected(last_io(source));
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
  OwnedFd closer(from);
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

// Puts the unpacked regular file `source` at `live` and removes `source`. With `attributes` (a
// live file is replaced) the new file takes them; else it keeps `source`'s bits.
Result<void, FsError> place_file(const fs::path& source, const fs::path& live,
                                 const std::optional<LiveAttributes>& attributes) {
  if (attributes) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_io(source));
    OwnedFd closer(fd);
    if (auto r = take_attributes(fd, *attributes, source); !r) return r;
  }
  // Within one file system a rename is the atomic replacement itself.
  if (::rename(source.c_str(), live.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(last_io(live));
  if (auto r = copy_then_rename(source, live, attributes); !r) return r;
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_io(source));
  return {};
}

// Replaces the file at `live` with the unpacked file `source`, keeping the old one as `kept`.
Result<void, FsError> replace_file(const fs::path& source, const fs::path& live,
                                   const fs::path& kept) {
  struct stat st {};
  // A file that went away since the plan would be added without a record of it: refused.
  if (::lstat(live.c_str(), &st) != 0) return std::unexpected(last_io(live));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(from_io(std::make_error_code(std::errc::is_a_directory), live));
  }
  std::optional<LiveAttributes> attributes;
  if (S_ISREG(st.st_mode)) {
    attributes = LiveAttributes{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
  }
  if (auto k = keep_as(live, kept); !k) return std::unexpected(from_io(k.error().code, live));
  return place_file(source, live, attributes);
}

// Adds the unpacked folder `source` at `live`, where the plan found nothing: one rename when it
// can; else (another file system, or a folder this restore made there meanwhile) folder by folder.
// Everything below `live` is then the restore's own, so files there are replaced without keeping.
Result<void, FsError> add_folder(const fs::path& source, const fs::path& live) {
  // A single rename also spares deleting emptied scratch folders (each deletion can cost a
  // synchronous discard on the disk).
  if (::rename(source.c_str(), live.c_str()) == 0) return {};
  if (errno != EXDEV && errno != ENOTEMPTY && errno != EEXIST) {
    return std::unexpected(last_io(live));
  }
  // Listed first: moving files out of a folder being read may hide some of the others.
  std::vector<fs::path> folders{fs::path()};
  std::vector<fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator it(source, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    fs::path relative = it->path().lexically_relative(source);
    (it->is_directory(error) ? folders : files).push_back(std::move(relative));
  }
  if (error) return std::unexpected(from_io(error, source));
  for (const fs::path& relative : folders) {
    fs::path target = relative.empty() ? live : live / relative;
    if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(last_io(target));
    }
  }
  for (const fs::path& relative : files) {
    if (auto r = place_file(source / relative, live / relative, std::nullopt); !r) return r;
  }
  return {};
}

Result<void, FsError> make_step(const MovePlan::Step& step) {
  switch (step.kind) {
    case MovePlan::Step::Kind::MakeFolder:
      if (::mkdir(step.live.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(last_io(step.live));
      }
      return {};
    case MovePlan::Step::Kind::Add:
      return step.folder ? add_folder(step.source, step.live)
                         : place_file(step.source, step.live, std::nullopt);
    case MovePlan::Step::Kind::Replace:
      return replace_file(step.source, step.live, step.kept);
  }
  return {};
}

// ---- The record ----

// One change as the record names it: `live` replaced, its old file kept as `kept`, or (with
// `kept` empty) added where nothing was.
struct RecordedChange {
  fs::path live;
  fs::path kept;
};

struct MoveRecord {
  bool committed = false;
  std::vector<RecordedChange> changes;
};

constexpr std::string_view kMoving = "moving";
constexpr std::string_view kCommitted = "committed";

MoveRecord record_of(const MovePlan& plan, bool committed, std::size_t steps) {
  MoveRecord record{committed, {}};
  for (std::size_t i = 0; i < steps; ++i) {
    const MovePlan::Step& step = plan.steps()[i];
    record.changes.push_back({step.live, step.kept});
  }
  return record;
}

FsError record_error(const fs::path& record, const std::string& why) {
  return FsError(FsErrorKind::Io, "Cannot use the restore record " + quoted(record) + ": " + why);
}

Result<std::string, FsError> record_text(const MoveRecord& record, const fs::path& path) {
  nlohmann::ordered_json out;
  out["state"] = record.committed ? kCommitted : kMoving;
  out["changes"] = nlohmann::ordered_json::array();
  for (const RecordedChange& change : record.changes) {
    nlohmann::ordered_json item;
    if (change.kept.empty()) {
      item["added"] = change.live.native();
    } else {
      item["replaced"] = change.live.native();
      item["kept"] = change.kept.native();
    }
    out["changes"].push_back(std::move(item));
  }
  auto text = write_pretty_json(out);
  if (!text) return std::unexpected(record_error(path, text.error().display()));
  return std::move(*text);
}

// Whether `change` is one a journal can have written: absolute or relative paths that name
// something below a folder, and a kept file that is a temporary sibling beside the live one.
bool is_plausible(const RecordedChange& change) {
  if (!change.live.has_filename() || change.live.filename() == "..") return false;
  if (change.kept.empty()) return true;
  return change.kept.parent_path() == change.live.parent_path() &&
         is_temporary_name(change.kept.filename().native());
}

Result<RecordedChange, JsonError> read_change(const JsonNode& node) {
  std::optional<std::string> added;
  std::optional<std::string> replaced;
  std::optional<std::string> kept;
  auto done = RecordReader(node, "RestoreChange")
                  .optional_field("added", into(added, read_string))
                  .optional_field("replaced", into(replaced, read_string))
                  .optional_field("kept", into(kept, read_string))
                  .finish();
  if (!done) return std::unexpected(done.error());
  RecordedChange change;
  if (added && !replaced && !kept) {
    change.live = *added;
  } else if (!added && replaced && kept) {
    change = {*replaced, *kept};
  } else {
    return std::unexpected(error_at(node, "expected either `added` or `replaced` with `kept`"));
  }
  if (!is_plausible(change)) return std::unexpected(error_at(node, "not a change of a restore"));
  return change;
}

Result<MoveRecord, FsError> parse_record(std::string_view text, const fs::path& path) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(record_error(path, node.error().display()));
  std::string state;
  MoveRecord record;
  auto done = RecordReader(*node, "RestoreRecord")
                  .field("state", into(state, read_string))
                  .field("changes", into(record.changes,
                                         [](const JsonNode& list) {
                                           return read_array<RecordedChange>(list, read_change);
                                         }))
                  .finish();
  if (!done) return std::unexpected(record_error(path, done.error().display()));
  if (state != kMoving && state != kCommitted) {
    return std::unexpected(record_error(path, "unknown state \"" + state + "\""));
  }
  record.committed = state == kCommitted;
  return record;
}

// Writes `record` to `path` through a pending file that is locked before it takes the name, so
// that no other process finds the record unlocked while its journal lives. Returns the
// descriptor holding the lock.
Result<int, FsError> write_record(const fs::path& path, const MoveRecord& record) {
  auto text = record_text(record, path);
  if (!text) return std::unexpected(text.error());
  auto file = PendingFile::create(path, 0600);
  if (!file) return std::unexpected(from_io(file.error().code, path));
  int lock = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  if (lock < 0) return std::unexpected(last_io(path));
  auto fail = [lock, &path](std::error_code code) {
    ::close(lock);
    return std::unexpected(from_io(code, path));
  };
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return fail(IoError::last().code);
  if (!write_all(file->fd(), text->data(), text->size())) return fail(IoError::last().code);
  if (auto done = file->commit(); !done) return fail(done.error().code);
  return lock;
}

// Flushes `folder`, so that the names it gained or lost are durable. A folder that is gone
// needs nothing.
Result<void, FsError> flush_folder(const fs::path& folder) {
  fs::path name = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_io(name));
  }
  OwnedFd closer(fd);
  if (::fsync(fd) != 0) return std::unexpected(last_io(name));
  return {};
}

// Flushes the folders that hold the changes' live paths (and kept files).
Result<void, FsError> flush_folders(const std::vector<RecordedChange>& changes) {
  std::set<fs::path> folders;
  for (const RecordedChange& change : changes) folders.insert(change.live.parent_path());
  for (const fs::path& folder : folders) {
    if (auto r = flush_folder(folder); !r) return r;
  }
  return {};
}

// Flushes every file system the changes were made on, once each: the moved files' data (the
// unpacked files were never flushed on their own) and the renames that put them in place.
Result<void, FsError> flush_file_systems(const std::vector<RecordedChange>& changes) {
  std::set<fs::path> folders;
  for (const RecordedChange& change : changes) folders.insert(change.live.parent_path());
  std::set<dev_t> flushed;
  for (const fs::path& folder : folders) {
    fs::path name = folder.empty() ? fs::path(".") : folder;
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_io(name));
    OwnedFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_io(name));
    if (!flushed.insert(st.st_dev).second) continue;
    if (::syncfs(fd) != 0) return std::unexpected(last_io(name));
  }
  return {};
}

// Removes the record and flushes its folder.
Result<void, FsError> remove_record(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_io(path));
  return flush_folder(path.parent_path());
}

// Puts back what `changes` did, newest first. Every step tolerates having been done (or never
// begun) already. Goes on past failures and returns the first.
Result<void, FsError> roll_back(const std::vector<RecordedChange>& changes) {
  std::optional<FsError> first;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    if (change->kept.empty()) {
      std::error_code error;
      fs::remove_all(change->live, error);
      if (error && !first) first = from_io(error, change->live);
      continue;
    }
    // When the replacement never happened, both names are one file and the rename does
    // nothing: the kept name then goes on its own. A kept file that is not there was never
    // made or is back already.
    if (::rename(change->kept.c_str(), change->live.c_str()) != 0) {
      if (errno != ENOENT && !first) first = last_io(change->live);
      continue;
    }
    if (::unlink(change->kept.c_str()) != 0 && errno != ENOENT && !first) {
      first = last_io(change->kept);
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

// Removes the kept files of `changes`, whose moves are all made.
Result<void, FsError> roll_forward(const std::vector<RecordedChange>& changes) {
  std::optional<FsError> first;
  for (const RecordedChange& change : changes) {
    if (change.kept.empty()) continue;
    if (::unlink(change.kept.c_str()) != 0 && errno != ENOENT && !first) {
      first = last_io(change.kept);
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

// Finishes the record at `path`, whose lock this process holds.
Result<Settled, FsError> settle_held(const fs::path& path, const fs::path& unmoved) {
  auto text = read_whole_file(path.string());
  if (!text) return std::unexpected(record_error(path, text.error().display()));
  auto record = parse_record(*text, path);
  if (!record) return std::unexpected(record.error());
  auto settled = record->committed ? roll_forward(record->changes) : roll_back(record->changes);
  if (!settled) return std::unexpected(settled.error());
  // The record goes only once what it undid or finished is durable.
  if (auto r = flush_folders(record->changes); !r) return std::unexpected(r.error());
  std::error_code error;
  fs::remove_all(unmoved, error);
  if (error) return std::unexpected(from_io(error, unmoved));
  if (auto r = remove_record(path); !r) return std::unexpected(r.error());
  return record->committed ? Settled::RolledForward : Settled::RolledBack;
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
                                        const std::function<fs::path()>& what) {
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
    system.first_beyond = what();
    system.counted_at = files_counted_;
  }
  return {};
}

Result<void, FsError> SpaceNeeds::add_bytes(const fs::path& folder, std::uint64_t bytes,
                                            std::string_view name) {
  auto known = folder_devices_.find(folder);
  if (known == folder_devices_.end()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_io(folder));
    known = folder_devices_.emplace(folder, st.st_dev).first;
  }
  return count(known->second, folder, bytes, [&] { return folder / name; });
}

Result<void, FsError> SpaceNeeds::add(const fs::path& source, const fs::path& destination) {
  struct stat top {};
  if (::lstat(source.c_str(), &top) != 0) return std::unexpected(last_io(source));
  // Nothing at the destination yet: where its nearest folder lies on the source's file system,
  // one rename moves the whole tree.
  struct stat there {};
  if (::lstat(destination.c_str(), &there) != 0 && errno == ENOENT) {
    auto device = device_of(destination.parent_path());
    if (device && *device == top.st_dev) return {};
  }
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
    return count(known->second, existing_folder_of(folder), size, [&] { return target; });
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

// ---- MovePlan ----------------------------------------------------------------------------------

Result<void, FsError> MovePlan::add_parents(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path f = folder; !f.empty(); f = f.parent_path()) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(last_io(f));
    missing.push_back(f);
    if (f == f.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    steps_.push_back({Step::Kind::MakeFolder, {}, *it, {}, true});
  }
  return {};
}

Result<void, FsError> MovePlan::plan_file(const fs::path& source, const fs::path& destination) {
  fs::path live = write_target(destination);
  if (!is_utf8(live.native())) {
    return std::unexpected(FsError(FsErrorKind::InvalidPath, "Invalid path"));
  }
  struct stat st {};
  if (::lstat(live.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(last_io(live));
    steps_.push_back({Step::Kind::Add, source, live, {}, false});
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(from_io(std::make_error_code(std::errc::is_a_directory), live));
  }
  auto kept = unused_temporary_sibling(live);
  if (!kept) return std::unexpected(from_io(kept.error().code, live));
  steps_.push_back({Step::Kind::Replace, source, live, *kept, false});
  return {};
}

Result<void, FsError> MovePlan::add_folder(const fs::path& source, const fs::path& destination,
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
  if (!fs::exists(fs::symlink_status(destination, error))) {
    steps_.push_back({Step::Kind::Add, source, destination, {}, true});
    return {};
  }
  auto not_a_folder = [](const fs::path& path) {
    return std::unexpected(from_io(std::make_error_code(std::errc::not_a_directory), path));
  };
  if (!fs::is_directory(destination, error)) return not_a_folder(destination);

  fs::recursive_directory_iterator it(source, fs::directory_options::follow_directory_symlink,
                                      error);
  if (error) return std::unexpected(from_io(error, source));
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(from_io(error, source));
    const fs::path& path = it->path();
    if (!is_utf8(path.native())) {
      return std::unexpected(FsError(FsErrorKind::InvalidPath, "Invalid path"));
    }
    fs::path target = destination / path.lexically_relative(source);
    if (!it->is_directory(error)) {
      if (auto r = plan_file(path, target); !r) return r;
      continue;
    }
    if (is_one_of(target, keep_out)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!fs::exists(fs::symlink_status(target, error))) {
      steps_.push_back({Step::Kind::Add, path, target, {}, true});
      it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_directory(target, error)) return not_a_folder(target);
  }
  if (error) return std::unexpected(from_io(error, source));
  return {};
}

Result<void, FsError> MovePlan::add_file(const fs::path& source, const fs::path& destination) {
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
  return plan_file(source, destination);
}

// ---- MoveJournal -------------------------------------------------------------------------------

MoveJournal::MoveJournal(fs::path record, MovePlan plan, int lock)
    : record_(std::move(record)), plan_(std::move(plan)), lock_(lock) {}

MoveJournal::MoveJournal(MoveJournal&& other) noexcept
    : record_(std::move(other.record_)),
      plan_(std::move(other.plan_)),
      lock_(std::exchange(other.lock_, -1)),
      tried_(other.tried_) {}

MoveJournal::~MoveJournal() {
  if (lock_ >= 0) (void)undo();
}

Result<MoveJournal, FsError> MoveJournal::begin(fs::path record, MovePlan plan) {
  // A record still there belongs to a run whose moves are not settled: it must not be lost.
  struct stat st {};
  if (::lstat(record.c_str(), &st) == 0) {
    return std::unexpected(record_error(record, "an earlier restore left it unsettled"));
  }
  auto lock = write_record(record, record_of(plan, false, plan.steps().size()));
  if (!lock) return std::unexpected(lock.error());
  return MoveJournal(std::move(record), std::move(plan), *lock);
}

void MoveJournal::release() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

Result<void, FsError> MoveJournal::run() {
  while (tried_ < plan_.steps().size()) {
    if (auto r = make_step(plan_.steps()[tried_++]); !r) return r;
  }
  return {};
}

Result<void, FsError> MoveJournal::commit() {
  MoveRecord committed = record_of(plan_, true, plan_.steps().size());
  // The mark must never be on disk before the moves it declares made.
  if (auto flushed = flush_file_systems(committed.changes); !flushed) {
    (void)undo();
    return flushed;
  }
  auto lock = write_record(record_, committed);
  if (!lock) {
    (void)undo();
    return std::unexpected(lock.error());
  }
  release();
  lock_ = *lock;
  auto removed = roll_forward(committed.changes);
  // A removal can fail for a moment (a busy network file system); one more try spares the
  // saves a leftover until the next start.
  if (!removed) removed = roll_forward(committed.changes);
  if (removed && flush_folders(committed.changes)) (void)remove_record(record_);
  release();
  return {};
}

Result<void, FsError> MoveJournal::undo() {
  if (lock_ < 0) return {};
  auto changes = record_of(plan_, false, tried_).changes;
  auto back = roll_back(changes);
  // A record whose moves are not all taken back stays, for the next settle to finish them.
  if (back && flush_folders(changes)) (void)remove_record(record_);
  release();
  return back;
}

// ---- Settling what a killed run left -----------------------------------------------------------

Result<Settled, FsError> settle_unfinished_moves(const fs::path& record, const fs::path& unmoved) {
  // A journal replaces its record once and removes it at the end; each time the lock taken here
  // may turn out to hold a name that is gone, and the record is looked up again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return Settled::NothingLeft;
      return std::unexpected(last_io(record));
    }
    OwnedFd closer(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Settled::HeldByAnotherProcess;
      return std::unexpected(last_io(record));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return std::unexpected(last_io(record));
    if (::stat(record.c_str(), &named) != 0) {
      if (errno == ENOENT) return Settled::NothingLeft;
      return std::unexpected(last_io(record));
    }
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return settle_held(record, unmoved);
  }
  return Settled::HeldByAnotherProcess;
}

}  // namespace quillfen::zip
