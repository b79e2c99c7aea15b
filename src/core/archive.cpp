#include "core/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/archive_check.hpp"
#include "archive/entry_runs.hpp"
#include "archive/file_moves.hpp"
#include "archive/file_stamp.hpp"
#include "archive/pack_record.hpp"
#include "archive/zip_extract.hpp"
#include "archive/zip_reader.hpp"
#include "archive/zip_writer.hpp"
#include "util/content_hash.hpp"
#include "util/file_io.hpp"
#include "util/path_rules.hpp"
#include "util/utf8.hpp"

namespace quillfen {

namespace {

namespace fs = std::filesystem;
using zip::Buffer;
using zip::ZipWriter;

BackupFileError backup_file_error(const zip::WriteError& error) {
  if (const auto* io = std::get_if<IoError>(&error)) return BackupFileError::CreateFileFailed{*io};
  return BackupFileError::ZipError{std::get<ZipError>(error)};
}

BackupFileError create_failed(const std::string& path) {
  return BackupFileError::CreateFileFailed{IoError::last(path)};
}

BackupFileError create_failed(std::error_code code, const std::string& path) {
  return BackupFileError::CreateFileFailed{IoError(code, path)};
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// What a backup takes in, in archive order: folders as directory entries and regular files with
// the size they had when listed.
struct Item {
  bool directory = false;
  // Where a file is read from.
  std::string path;
  // Nothing for a file unit whose path names no file; it fails once the file has been read.
  std::optional<std::string> entry_name;
  // What the file was when listed (its size among it): a file whose entry was recorded with the
  // same size and time is worth hashing.
  zip::FileStamp stamp;
};

// Items listed on one thread and packed on another, in listing order. The listing runs ahead of
// the packing, so the totals are known early without a second walk over the folders. Items are
// handed over in batches: a lock and a wake-up per file would cost more than listing it.
class ItemFeed {
 public:
  // Hands over `items` in listing order, leaving it empty.
  void push(std::vector<Item>& items) {
    if (items.empty()) return;
    std::lock_guard lock(mutex_);
    for (Item& item : items) items_.push_back(std::move(item));
    items.clear();
    ready_.notify_one();
  }
  // The listing is over, complete or failed; `failure` comes after every item pushed before it.
  void end(std::optional<BackupFileError> failure) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
    ready_.notify_one();
  }
  // The next item in listing order; nothing after the last one, or the listing's failure. From
  // one thread only.
  Result<std::optional<Item>, BackupFileError> next() {
    if (taken_.empty()) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !items_.empty() || ended_; });
      std::swap(taken_, items_);
      if (taken_.empty()) {
        if (failure_) return std::unexpected(*failure_);
        return std::nullopt;
      }
    }
    Item item = std::move(taken_.front());
    taken_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool ended_ = false;
  std::optional<BackupFileError> failure_;
  // Items taken at once by next(), handed out one by one.
  std::deque<Item> taken_;
};

struct Lister {
  ItemFeed& feed;
  // Set when the packing has failed and needs no more items.
  std::stop_token stop;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // The backup tree and the scratch folder: a save folder that holds one of them must not pack
  // earlier archives, catalogues or half-restored files.
  const std::vector<FileId>& protected_folders;
  // The folders from the unit's root down to the one being listed. Links are followed, so a
  // link back to one of them would otherwise recurse for ever.
  std::vector<FileId> open_folders;
  // Items listed but not yet handed to the feed.
  std::vector<Item> pending;

  void add(Item item) {
    pending.push_back(std::move(item));
    if (pending.size() == kItemsPerHandOver) feed.push(pending);
  }
  static constexpr std::size_t kItemsPerHandOver = 64;
};

// The folders a save location must keep out of: the given ones and the scratch folder, as far as
// they exist.
struct ProtectedFolders {
  std::vector<FileId> ids;
  std::vector<fs::path> canonical;
};

ProtectedFolders find_protected(const std::vector<fs::path>& folders) {
  ProtectedFolders found;
  std::vector<fs::path> all = folders;
  all.emplace_back(kScratchFolder);
  // The records change with every backup; a save folder holding them would never be unchanged.
  all.emplace_back(kPackRecordsFolder);
  for (const fs::path& folder : all) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(folder, error);
    if (error) continue;
    found.ids.push_back(id_of(st));
    found.canonical.push_back(std::move(canonical));
  }
  return found;
}

// Whether the existing `path` lies inside (or is) one of the protected folders.
bool lies_inside(const ProtectedFolders& folders, const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return false;
  for (const fs::path& folder : folders.canonical) {
    auto [end, ignored] =
        std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
    if (end == folder.end()) return true;
  }
  return false;
}

BackupFileError inside_protected(const std::string& path) {
  return BackupFileError::Unexpected{GenericError(
      "save location " + quoted_form(path) +
      " lies inside the backup folder or the scratch folder, which are never packed or restored "
      "into")};
}

// Refuses save locations whose path text cannot name a file (a NUL would cut it short) or that
// lie where packing and restoring must never reach.
Result<void, BackupFileError> check_unit_paths(const std::vector<SaveUnit>& units,
                                               const ProtectedFolders& folders) {
  for (const SaveUnit& unit : units) {
    if (!is_path_text(unit.path)) {
      return std::unexpected(BackupFileError::NonePathError{unit.path});
    }
    if (lies_inside(folders, unit.path)) return std::unexpected(inside_protected(unit.path));
  }
  return {};
}

// The hash of one whole version of the file at `path`, read piece by piece, and what the file was
// then; nothing when it cannot be read or changed while read (packing reads it again anyway).
std::optional<std::pair<ContentHash, zip::FileOrigin>> hash_whole_version(const std::string& path) {
  constexpr std::size_t kPiece = 1u << 20;
  // One try: a file being written is left to the ordinary packing and its rereads.
  int rereads = zip::kRereadsOfChangingFile;
  int fd = -1;
  auto stamp = zip::open_settled(fd, path, rereads);
  if (!stamp) return std::nullopt;
  OwnedFd closer(fd);
  Buffer buffer;
  buffer.reserve_discarding(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(stamp->size, 1, kPiece)));
  ContentHasher hasher;
  std::uint64_t total = 0;
  // Once the stamped size is in, the end is not read for: the stamp compared afterwards tells a
  // file that grew.
  while (total != stamp->size || total == 0) {
    ssize_t n = read_some(fd, buffer.data(), buffer.capacity());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  auto whole = zip::read_was_whole(fd, path, *stamp, total);
  if (!whole || !*whole) return std::nullopt;
  return std::pair{hasher.digest(), zip::origin_of(*stamp)};
}

// The folder of the live files last looked at, held open: the next files of that folder are
// looked up in it by their last component alone, not by their whole path again.
class LiveFolder {
 public:
  // The folder to look `path` up in and its last component there; nothing when the folder
  // cannot be opened (the file is then not there either).
  std::optional<std::pair<int, const char*>> find(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::pair{AT_FDCWD, path.c_str()};
    // The root's own "/" stays: it is the folder's whole path.
    std::string_view folder(path.data(), slash == 0 ? 1 : slash);
    if (folder != folder_) {
      folder_ = folder;
      fd_ = OwnedFd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (fd_.get() < 0) return std::nullopt;
    return std::pair{fd_.get(), path.c_str() + slash + 1};
  }

 private:
  // Empty until the first look: a folder looked up is never empty.
  std::string folder_;
  OwnedFd fd_;
};

// The hash of the `size` bytes of the file `name` in folder `folder_fd` as they read now, read
// through `buffer`; nothing when it cannot be read or holds fewer. Unlike packing, a restore
// that finds a file equal needs no whole version: a save rewritten meanwhile races the restore
// either way.
std::optional<ContentHash> hash_of_file(int folder_fd, const char* name, std::uint64_t size,
                                        Buffer& buffer) {
  constexpr std::size_t kPiece = 1u << 20;
  OwnedFd fd(::openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  buffer.reserve_discarding(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kPiece)));
  // The next `length` bytes into the buffer.
  auto read_piece = [&](std::size_t length) {
    for (std::size_t got = 0; got < length;) {
      ssize_t n = read_some(fd.get(), buffer.data() + got, length - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  // Most saves fit one piece, hashed in one call: a streaming hash's state costs more than a
  // small file's bytes.
  if (size <= kPiece) {
    if (!read_piece(static_cast<std::size_t>(size))) return std::nullopt;
    return content_hash(buffer.data(), static_cast<std::size_t>(size));
  }
  ContentHasher hasher;
  for (std::uint64_t total = 0; total < size;) {
    auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - total));
    if (!read_piece(length)) return std::nullopt;
    hasher.update(buffer.data(), length);
    total += length;
  }
  return hasher.digest();
}

// The first of `candidates` whose recorded contents hash as `content`.
std::optional<zip::CopySource> matching(std::vector<zip::CopySource>& candidates,
                                        const ContentHash& content, zip::FileOrigin origin) {
  for (zip::CopySource& candidate : candidates) {
    if (candidate.entry->content != content) continue;
    candidate.origin = origin;
    return std::move(candidate);
  }
  return std::nullopt;
}

// Queues the file listed as `item` as its entry: read on the writer's threads when it fits one of
// its pieces, else read whole here when it fits the writer's budget, else streamed through it
// piece by piece; copied from an archive of `reuse` instead when its contents hash as an entry
// recorded there. A file whose name cannot be an entry's is opened (and read, when whole) before
// that is reported, so that an unreadable file reports that.
Result<void, BackupFileError> add_file(ZipWriter& writer, Item& item,
                                       const zip::ReuseIndex& reuse) {
  if (item.stamp.size >= zip::kMaxFileSize) {
    return std::unexpected(BackupFileError::CreateFileFailed{zip::large_file_error(item.path)});
  }
  bool named = item.entry_name && is_utf8(*item.entry_name);
  // Only a file that looks unchanged is hashed: the others are read once, as they are packed.
  std::vector<zip::CopySource> candidates;
  if (named && !reuse.empty()) {
    candidates = reuse.candidates(*item.entry_name, zip::origin_of(item.stamp));
  }
  // Wait for room before reading, so a save of many large files holds only a few at once.
  if (auto r = writer.wait_for_room(item.stamp.size); !r) {
    return std::unexpected(backup_file_error(r.error()));
  }
  if (writer.streams(item.stamp.size) && !candidates.empty()) {
    if (auto hashed = hash_whole_version(item.path)) {
      if (auto source = matching(candidates, hashed->first, hashed->second)) {
        auto r = writer.add_copied_streamed_file(*item.entry_name, item.path,
                                                 zip::dos_date_time_now(), std::move(*source));
        if (!r) return std::unexpected(backup_file_error(r.error()));
        return {};
      }
    }
  }
  if (writer.streams(item.stamp.size)) {
    int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(create_failed(item.path));
    if (!named) {
      ::close(fd);
      return std::unexpected(BackupFileError::NonePathError{item.path});
    }
    auto r = writer.add_streamed_file(*item.entry_name, fd, item.stamp.size, item.path,
                                      zip::dos_date_time_now(), reuse.pieces(*item.entry_name));
    if (!r) return std::unexpected(backup_file_error(r.error()));
    return {};
  }
  if (named && writer.reads_on_workers(item.stamp.size)) {
    // The item's texts move on to the writer: this is their last use.
    auto r = writer.add_file_at(std::move(*item.entry_name), std::move(item.path), item.stamp,
                                zip::dos_date_time_now(), std::move(candidates));
    if (!r) return std::unexpected(backup_file_error(r.error()));
    return {};
  }
  Buffer buffer = writer.take_buffer(static_cast<std::size_t>(item.stamp.size) + 1);
  auto read = zip::read_whole_version(item.path, buffer);
  if (!read) return std::unexpected(BackupFileError::CreateFileFailed{read.error()});
  if (!named) return std::unexpected(BackupFileError::NonePathError{item.path});
  std::optional<zip::CopySource> source;
  if (!candidates.empty()) {
    source =
        matching(candidates, content_hash(buffer.data(), buffer.size()), zip::origin_of(*read));
  }
  auto r = source ? writer.add_copied_file(*item.entry_name, std::move(buffer),
                                           zip::dos_date_time_now(), std::move(*source))
                  : writer.add_file(*item.entry_name, std::move(buffer), zip::dos_date_time_now(),
                                    zip::origin_of(*read));
  if (!r) return std::unexpected(backup_file_error(r.error()));
  return {};
}

void list_file(Lister& lister, std::string path, std::optional<std::string> entry_name,
               const struct stat& st) {
  auto size = static_cast<std::uint64_t>(st.st_size);
  ++lister.files;
  lister.bytes += size;
  lister.add({false, std::move(path), std::move(entry_name), zip::stamp_from(st)});
}

// Lists folder `folder` as the directory entry `prefix` + "/" followed by its contents,
// depth-first in listing order.
Result<void, BackupFileError> list_directory(Lister& lister, const std::string& folder,
                                             const std::string& prefix) {
  if (!is_utf8(prefix)) return std::unexpected(BackupFileError::NonePathError{folder});
  std::string directory_name = prefix;
  if (directory_name.empty() || (directory_name.back() != '/' && directory_name.back() != '\\')) {
    directory_name += '/';
  }
  lister.add({true, {}, std::move(directory_name), {}});

  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::unexpected(create_failed(folder));
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{listing};
  int dir_fd = ::dirfd(listing);
  struct stat self {};
  if (::fstat(dir_fd, &self) != 0) return std::unexpected(create_failed(folder));
  lister.open_folders.push_back(id_of(self));

  while (!lister.stop.stop_requested()) {
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(create_failed(folder));
      break;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    std::string path = joined(folder, name);
    struct stat st {};
    if (::fstatat(dir_fd, item->d_name, &st, 0) != 0) {
      return std::unexpected(create_failed(path));
    }
    std::string entry_name;
    entry_name.reserve(prefix.size() + 1 + name.size());
    entry_name.append(prefix).append("/").append(name);
    if (S_ISDIR(st.st_mode)) {
      if (std::ranges::find(lister.open_folders, id_of(st)) != lister.open_folders.end()) continue;
      if (std::ranges::find(lister.protected_folders, id_of(st)) !=
          lister.protected_folders.end()) {
        continue;
      }
      if (auto r = list_directory(lister, path, entry_name); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      // A file being replaced by us when a crash stopped it: never part of the saves.
      if (is_temporary_name(name)) continue;
      list_file(lister, std::move(path), std::move(entry_name), st);
    }
  }
  lister.open_folders.pop_back();
  return {};
}

// Lists every unit of `units` that exists, in list order, and the missing ones in `missing`.
// Items may stay pending in the lister.
Result<void, BackupFileError> list_each_unit(Lister& lister, const std::vector<SaveUnit>& units,
                                             std::vector<std::string>& missing) {
  for (const SaveUnit& unit : units) {
    if (lister.stop.stop_requested()) break;
    struct stat st {};
    if (::stat(unit.path.c_str(), &st) != 0) {
      missing.push_back(unit.path);
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      // A device or a pipe never ends, or ends somewhere meaningless: no save is one.
      return std::unexpected(BackupFileError::Unexpected{GenericError(
          "save location " + quoted_form(unit.path) + " is not a regular file or folder")});
    }
    std::optional<std::string> name = unit_name(unit.path);
    if (unit.unit_type == SaveUnitType::Folder) {
      if (!name) return std::unexpected(BackupFileError::NonePathError{unit.path});
      if (auto r = list_directory(lister, unit.path, *name); !r) return r;
    } else {
      list_file(lister, unit.path, std::move(name), st);
    }
  }
  return {};
}

// As list_each_unit, handing every item listed to the feed.
Result<void, BackupFileError> list_units(Lister& lister, const std::vector<SaveUnit>& units,
                                         std::vector<std::string>& missing) {
  auto listed = list_each_unit(lister, units, missing);
  lister.feed.push(lister.pending);
  return listed;
}

// The components of `path` that name something: no empty ones and no ".".
std::vector<std::string_view> named_components(std::string_view path) {
  std::vector<std::string_view> parts = split_segments(path);
  std::erase(parts, ".");
  return parts;
}

// The folder holding the unit at `path`: empty for a bare name (the working directory), nothing
// for a path without a last component.
std::optional<fs::path> parent_folder(std::string_view path) {
  std::vector<std::string_view> parts = named_components(path);
  if (parts.empty()) return std::nullopt;
  fs::path parent = !path.empty() && path.front() == '/' ? fs::path("/") : fs::path();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

std::mutex& restore_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Creates the scratch folder, or empties what a failed restore left in it: stale files must not
// be mistaken for units of this archive.
Result<void, BackupFileError> prepare_scratch(const fs::path& scratch) {
  std::error_code error;
  if (fs::is_symlink(scratch, error)) {
    // Emptying through a link would delete whatever it points at.
    if (!fs::remove(scratch, error)) return std::unexpected(create_failed(error, scratch.string()));
  }
  fs::create_directories(scratch, error);
  if (error) return std::unexpected(create_failed(error, scratch.string()));
  fs::directory_iterator it(scratch, error);
  if (error) return std::unexpected(create_failed(error, scratch.string()));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    fs::remove_all(it->path(), error);
    if (error) return std::unexpected(create_failed(error, it->path().string()));
  }
  if (error) return std::unexpected(create_failed(error, scratch.string()));
  return {};
}

// Empties the scratch folder when a restore fails after preparing it: what a failed restore
// unpacked can be as large as the saves, and is of no use to the next one.
class ScratchEmptier {
 public:
  explicit ScratchEmptier(fs::path scratch) : scratch_(std::move(scratch)) {}
  ~ScratchEmptier() {
    if (scratch_.empty()) return;
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  ScratchEmptier(const ScratchEmptier&) = delete;
  ScratchEmptier& operator=(const ScratchEmptier&) = delete;
  void dismiss() { scratch_.clear(); }

 private:
  fs::path scratch_;
};

// The entries of an archive that a restore leaves alone, one mark per entry.
class EntriesInPlace {
 public:
  EntriesInPlace(const std::vector<zip::Entry>& entries, std::vector<char> marks)
      : entries_(entries), marks_(std::move(marks)) {}
  // Whether `entry`, one of the archive's entries, is left alone.
  bool contains(const zip::Entry* entry) const {
    return marks_[static_cast<std::size_t>(entry - entries_.data())] != 0;
  }

 private:
  const std::vector<zip::Entry>& entries_;
  std::vector<char> marks_;
};

// Refuses to unpack an archive whose files do not fit in the scratch folder's file system.
Result<void, BackupFileError> check_room_to_unpack(const zip::ZipReader& reader,
                                                   const fs::path& scratch,
                                                   const EntriesInPlace& in_place) {
  zip::SpaceNeeds needs;
  for (const zip::Entry& entry : reader.entries()) {
    if (entry.is_directory() || entry.is_symlink() || in_place.contains(&entry)) continue;
    if (auto r = needs.add_bytes(scratch, entry.uncompressed_size, entry.name); !r) {
      return std::unexpected(BackupFileError::FsError{r.error()});
    }
  }
  if (auto r = needs.check(); !r) return std::unexpected(BackupFileError::FsError{r.error()});
  return {};
}

// One unit's unpacked copy and where it goes.
struct UnitMove {
  fs::path unpacked;
  fs::path destination;
  bool folder = false;
};

// The moves that put the units unpacked in `scratch` in place, once every file system they write
// to is known to have room for them. Units the archive holds nothing for get none.
Result<std::vector<UnitMove>, BackupFileError> plan_moves(const std::vector<SaveUnit>& units,
                                                          const fs::path& scratch) {
  std::vector<UnitMove> moves;
  zip::SpaceNeeds needs;
  for (const SaveUnit& unit : units) {
    std::optional<std::string> name = unit_name(unit.path);
    if (!name) return std::unexpected(BackupFileError::NonePathError{unit.path});
    fs::path unpacked = scratch / *name;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(unpacked, error))) continue;
    // Two units of one name share one unpacked copy, which the first of them takes.
    if (std::ranges::any_of(moves, [&](const UnitMove& m) { return m.unpacked == unpacked; })) {
      continue;
    }
    std::optional<fs::path> parent = parent_folder(unit.path);
    if (!parent) return std::unexpected(BackupFileError::NonePathError{unit.path});
    UnitMove move{unpacked, *parent / *name, unit.unit_type == SaveUnitType::Folder};
    if (auto r = needs.add(move.unpacked, move.destination); !r) {
      return std::unexpected(BackupFileError::FsError{r.error()});
    }
    moves.push_back(std::move(move));
  }
  if (auto r = needs.check(); !r) return std::unexpected(BackupFileError::FsError{r.error()});
  return moves;
}

// Plans the moves of `units`, keeping out of `keep_out`.
Result<zip::MovePlan, FsError> plan_file_moves(const std::vector<UnitMove>& units,
                                               const std::vector<fs::path>& keep_out) {
  zip::MovePlan plan;
  for (const UnitMove& move : units) {
    if (auto r = plan.add_parents(move.destination.parent_path()); !r) {
      return std::unexpected(r.error());
    }
    auto planned = move.folder ? plan.add_folder(move.unpacked, move.destination, keep_out)
                               : plan.add_file(move.unpacked, move.destination);
    if (!planned) return std::unexpected(planned.error());
  }
  return plan;
}

// Puts every unit in place as one change: all of them, or (after a failure) none.
Result<void, FsError> move_into_place(const std::vector<UnitMove>& units,
                                      const std::vector<fs::path>& keep_out) {
  // Every save already in place: nothing to record or to flush.
  if (units.empty()) return {};
  auto plan = plan_file_moves(units, keep_out);
  if (!plan) return std::unexpected(plan.error());
  auto journal = zip::MoveJournal::begin(fs::path(kRestoreRecordPath), std::move(*plan));
  if (!journal) return std::unexpected(journal.error());
  if (auto moved = journal->run(); !moved) {
    (void)journal->undo();
    return moved;
  }
  return journal->commit();
}

// The entries a record describes, by where they lie in its archive.
class RecordedEntries {
 public:
  explicit RecordedEntries(const std::optional<zip::PackRecord>& record) {
    if (!record) return;
    for (const zip::PackedEntry& entry : record->entries) entries_.push_back(&entry);
    // A record lists its archive's files in order; sorted all the same, as it is only a cache.
    auto offset = [](const zip::PackedEntry* entry) { return entry->header_offset; };
    if (!std::ranges::is_sorted(entries_, {}, offset)) std::ranges::sort(entries_, {}, offset);
    // Searched on their own: thousands of offsets fit the cache, the entries around them do not.
    for (const zip::PackedEntry* entry : entries_) offsets_.push_back(entry->header_offset);
  }
  // What the record says `entry` holds, when it describes that very entry.
  const zip::PackedEntry* find(const zip::Entry& entry) const {
    auto it = std::ranges::lower_bound(offsets_, entry.header_offset);
    if (it == offsets_.end()) return nullptr;
    const zip::PackedEntry& known = *entries_[static_cast<std::size_t>(it - offsets_.begin())];
    bool same = known.header_offset == entry.header_offset && known.name == entry.name &&
                known.crc == entry.crc32 && known.compressed_size == entry.compressed_size &&
                known.uncompressed_size == entry.uncompressed_size;
    return same ? &known : nullptr;
  }

 private:
  std::vector<const zip::PackedEntry*> entries_;
  std::vector<std::uint64_t> offsets_;
};

// The content hash of `entry` of `reader` as `recorded` describes it, else from the entry
// decompressed and checked.
Result<ContentHash, BackupFileError> entry_content(const zip::ZipReader& reader,
                                                   const zip::Entry& entry,
                                                   const RecordedEntries& recorded,
                                                   zip::DecodeScratch& scratch) {
  if (const zip::PackedEntry* known = recorded.find(entry)) return known->content;
  ContentHasher hasher;
  auto read = reader.read(entry, scratch, [&hasher](std::span<const std::uint8_t> bytes) {
    hasher.update(bytes.data(), bytes.size());
    return Result<void, ZipError>();
  });
  if (!read) return std::unexpected(BackupFileError::ZipError{read.error()});
  return hasher.digest();
}

// The entries of `reader` whose live files, where the restore of `units` would put them,
// already hold exactly their contents (compared by content hash; see entry_content), and the
// folder entries whose live folders exist: the restore leaves those alone. Of several entries of
// one name only the last one counts, as only it is restored.
EntriesInPlace entries_in_place(const zip::ZipReader& reader, const std::vector<SaveUnit>& units,
                                const std::optional<zip::PackRecord>& record) {
  // Where each unit name goes, and whether as a folder: an entry that does not fit its unit's
  // type makes the restore fail, and must stay for it to do so. Of two units of one name the
  // first one takes it.
  struct UnitDestination {
    std::string name;
    std::string destination;
    bool folder;
  };
  std::vector<UnitDestination> unit_destinations;
  for (const SaveUnit& unit : units) {
    std::optional<std::string> name = unit_name(unit.path);
    std::optional<fs::path> parent = parent_folder(unit.path);
    if (!name || !parent) continue;
    unit_destinations.push_back(
        {*name, (*parent / *name).native(), unit.unit_type == SaveUnitType::Folder});
  }
  // Joined as text: thousands of paths parsed into components would cost more than reading
  // the files.
  auto live_path = [&](std::string_view relative) -> std::optional<std::string> {
    std::size_t slash = relative.find('/');
    auto unit =
        std::ranges::find(unit_destinations, relative.substr(0, slash), &UnitDestination::name);
    if (unit == unit_destinations.end()) return std::nullopt;
    if (unit->folder != (slash != std::string_view::npos)) return std::nullopt;
    if (!unit->folder) return unit->destination;
    return joined(unit->destination, relative.substr(slash + 1));
  };
  const std::vector<zip::Entry>& entries = reader.entries();
  RecordedEntries recorded(record);
  // Each entry's name as it is restored (none for a folder or an entry never restored), viewing
  // the entry's own name or, where it had to be rewritten, `rewritten`; and whether its live file
  // or folder is in place. Reading and hashing thousands of small files is mostly system calls:
  // on every core, with the names worked out there too.
  std::vector<std::string_view> restored_as(entries.size());
  std::vector<std::string> rewritten(entries.size());
  std::vector<char> equal(entries.size(), 0);
  auto look_at = [&](std::size_t i, zip::DecodeScratch& scratch, Buffer& buffer,
                     LiveFolder& folder) {
    const zip::Entry& entry = entries[i];
    if (entry.is_symlink()) return;
    auto relative = zip::enclosed_name(entry.name, rewritten[i]);
    if (!relative) return;
    if (entry.is_directory()) {
      // Folder names enclose without their final "/", which tells a folder unit's own entry.
      auto live = live_path(std::string(*relative) + "/");
      struct stat st {};
      equal[i] = live && ::stat(live->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return;
    }
    restored_as[i] = *relative;
    auto live = live_path(restored_as[i]);
    if (!live) return;
    auto found = folder.find(*live);
    if (!found) return;
    auto [folder_fd, name] = *found;
    // Looked at before it is opened: a device or a pipe at a save's place is never opened.
    struct stat st {};
    if (::fstatat(folder_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != entry.uncompressed_size) {
      return;
    }
    auto packed = entry_content(reader, entry, recorded, scratch);
    // A damaged entry is the extraction's to report.
    if (!packed) return;
    auto hashed = hash_of_file(folder_fd, name, entry.uncompressed_size, buffer);
    equal[i] = hashed && *hashed == *packed;
  };
  // Taken in runs of neighbours, which mostly share a folder.
  constexpr std::size_t kRun = 32;
  std::atomic<std::size_t> next = 0;
  auto look_at_each = [&] {
    zip::DecodeScratch scratch;
    Buffer buffer;
    LiveFolder folder;
    for (std::size_t begin = next.fetch_add(kRun); begin < entries.size();
         begin = next.fetch_add(kRun)) {
      std::size_t end = std::min(begin + kRun, entries.size());
      for (std::size_t i = begin; i < end; ++i) look_at(i, scratch, buffer, folder);
    }
  };
  {
    std::vector<std::jthread> helpers;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < cores && i < entries.size(); ++i) helpers.emplace_back(look_at_each);
    look_at_each();
  }
  // Only the last file entry of a name is restored, so only it can be in place. Names are
  // compared only where their hashes are equal: sorting thousands of paths that share long
  // beginnings would cost more than the rest of this outside the reading.
  std::vector<std::pair<std::size_t, std::size_t>> files;  // the hash of its name, the entry
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!restored_as[i].empty()) {
      files.emplace_back(std::hash<std::string_view>{}(restored_as[i]), i);
    }
  }
  std::ranges::sort(files);
  for (std::size_t k = 0; k < files.size(); ++k) {
    for (std::size_t later = k + 1; later < files.size() && files[later].first == files[k].first;
         ++later) {
      if (restored_as[files[k].second] == restored_as[files[later].second]) {
        equal[files[k].second] = 0;
        break;
      }
    }
  }
  return EntriesInPlace(entries, std::move(equal));
}

// Settles the moves of a restore that a killed run left recorded, under the restore lock. What
// that restore had not moved yet is left in the scratch folder, of no use: it goes too.
Result<void, BackupFileError> settle_locked() {
  auto settled =
      zip::settle_unfinished_moves(fs::path(kRestoreRecordPath), fs::path(kScratchFolder));
  if (!settled) return std::unexpected(BackupFileError::FsError{settled.error()});
  if (*settled == zip::Settled::HeldByAnotherProcess) {
    return std::unexpected(BackupFileError::FsError{
        FsError(FsErrorKind::Io, "Another process is restoring saves in this folder (it holds \"" +
                                     std::string(kRestoreRecordPath) + "\")")});
  }
  return {};
}

}  // namespace

std::optional<std::string> unit_name(std::string_view path) {
  std::vector<std::string_view> parts = named_components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

Result<void, BackupFileError> compress_to_file(const std::vector<SaveUnit>& units,
                                               const fs::path& archive_file,
                                               const std::vector<fs::path>& protected_folders,
                                               Progress& progress,
                                               const std::vector<fs::path>& reuse_from) {
  ProtectedFolders folders = find_protected(protected_folders);
  if (auto r = check_unit_paths(units, folders); !r) return r;
  auto file = PendingFile::create(archive_file, 0644);
  if (!file) return std::unexpected(BackupFileError::CreateFileFailed{file.error()});
  // The writer closes the descriptor it is given; the pending file keeps its own to commit.
  int writer_fd = ::dup(file->fd());
  if (writer_fd < 0) return std::unexpected(create_failed(archive_file.string()));
  ItemFeed feed;
  std::vector<std::string> missing;
  // Stopped and joined before the feed and the list of missing units go away.
  std::jthread listing([&](std::stop_token stop) {
    Lister lister{feed, stop, 0, 0, folders.ids, {}, {}};
    auto listed = list_units(lister, units, missing);
    if (listed && !stop.stop_requested()) {
      progress.set_totals(lister.files, lister.bytes);
    }
    feed.end(listed ? std::nullopt : std::optional(listed.error()));
  });
  zip::WriterOptions options;
  if (progress.watched()) {
    options.on_written = [&progress](std::uint64_t files, std::uint64_t bytes) {
      progress.advance(files, bytes);
    };
  }
  // Before the writer: its threads may read the sources until it is gone.
  const fs::path records(kPackRecordsFolder);
  auto reuse = zip::ReuseIndex::open(records, reuse_from);
  ZipWriter writer(writer_fd, archive_file.string(), options);
  while (true) {
    auto next = feed.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    Item& item = **next;
    if (!item.directory) {
      if (auto r = add_file(writer, item, reuse); !r) return r;
    } else if (auto r = writer.add_directory(*item.entry_name, zip::dos_date_time_now()); !r) {
      return std::unexpected(backup_file_error(r.error()));
    }
  }
  if (auto r = writer.finish(); !r) return std::unexpected(backup_file_error(r.error()));
  // The record is written while the archive goes to the disk, and put in place once it is there.
  // Only a cache: a backup without its record is whole, the next one just compresses more.
  struct stat written {};
  std::future<Result<PendingFile, IoError>> record;
  if (::fstat(file->fd(), &written) == 0) {
    record = std::async(std::launch::async, [&records, &archive_file, &written,
                                             entries = writer.take_packed_entries()]() mutable {
      zip::PackRecord packed{archive_file.string(), zip::identity_of(written), std::move(entries)};
      return zip::write_pack_record(records, archive_file, packed);
    });
  }
  if (auto r = file->commit(); !r)
    return std::unexpected(BackupFileError::CreateFileFailed{r.error()});
  if (record.valid()) {
    if (auto pending = record.get()) (void)pending->commit_unflushed();
  }
  progress.complete_step();
  if (!missing.empty()) return std::unexpected(BackupFileError::NotExists{std::move(missing)});
  return {};
}

namespace {

// Every item the units list, in listing order.
Result<std::vector<Item>, BackupFileError> list_all(const std::vector<SaveUnit>& units,
                                                    const ProtectedFolders& folders) {
  ItemFeed feed;
  std::vector<std::string> missing;
  Lister lister{feed, std::stop_token(), 0, 0, folders.ids, {}, {}};
  auto listed = list_units(lister, units, missing);
  if (!listed) return std::unexpected(listed.error());
  feed.end(std::nullopt);
  std::vector<Item> items;
  while (true) {
    auto next = feed.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return items;
    items.push_back(std::move(**next));
  }
}

// Whether the listed `items` are, name for name, the entries of `reader`, ignoring contents.
bool same_names(const std::vector<Item>& items, const zip::ZipReader& reader) {
  std::vector<std::string> live;
  for (const Item& item : items) {
    if (!item.entry_name || !is_utf8(*item.entry_name)) return false;
    live.push_back(*item.entry_name);
  }
  std::vector<std::string> packed;
  for (const zip::Entry& entry : reader.entries()) packed.push_back(entry.name);
  std::ranges::sort(live);
  std::ranges::sort(packed);
  return live == packed;
}

}  // namespace

Result<bool, BackupFileError> saves_equal_archive(const std::vector<SaveUnit>& units,
                                                  const fs::path& archive_file,
                                                  const std::vector<fs::path>& protected_folders) {
  ProtectedFolders folders = find_protected(protected_folders);
  if (auto r = check_unit_paths(units, folders); !r) return std::unexpected(r.error());
  OwnedFd fd(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(create_failed(archive_file.string()));
  auto source = zip::FileSource::open(fd.get(), archive_file.string());
  if (!source) return std::unexpected(BackupFileError::CreateFileFailed{source.error()});
  auto reader = zip::ZipReader::open(**source);
  if (!reader) return std::unexpected(BackupFileError::ZipError{reader.error()});
  auto items = list_all(units, folders);
  if (!items) return std::unexpected(items.error());
  if (!same_names(*items, *reader)) return false;

  std::unordered_map<std::string_view, const zip::Entry*> entries;
  for (const zip::Entry& entry : reader->entries()) entries[entry.name] = &entry;
  auto record = zip::load_pack_record(fs::path(kPackRecordsFolder), archive_file, fd.get());
  RecordedEntries recorded(record);
  zip::DecodeScratch scratch;
  for (const Item& item : *items) {
    if (item.directory) continue;
    const zip::Entry& entry = *entries.at(*item.entry_name);
    // Sizes differ: changed for certain, and nothing needs to be read.
    if (entry.is_directory() || entry.uncompressed_size != item.stamp.size) return false;
    auto live = hash_whole_version(item.path);
    if (!live) return false;
    auto packed = entry_content(*reader, entry, recorded, scratch);
    if (!packed) return std::unexpected(packed.error());
    if (live->first != *packed) return false;
  }
  return true;
}

namespace {

// The entries a restore of `units` from `archive_file` would leave alone, by where they lie and
// their name; none when the archive or the units cannot be used (the check then reports why).
std::unordered_map<std::uint64_t, std::string> entries_left_alone(
    const std::vector<SaveUnit>& units, const fs::path& archive_file,
    const std::vector<fs::path>& protected_folders) {
  std::unordered_map<std::uint64_t, std::string> left_alone;
  struct stat st {};
  if (!check_unit_paths(units, find_protected(protected_folders)) ||
      ::stat(archive_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return left_alone;
  }
  OwnedFd fd(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return left_alone;
  auto source = zip::FileSource::open(fd.get(), archive_file.string());
  if (!source) return left_alone;
  auto reader = zip::ZipReader::open(**source);
  if (!reader) return left_alone;
  auto record = zip::load_pack_record(fs::path(kPackRecordsFolder), archive_file, fd.get());
  EntriesInPlace in_place = entries_in_place(*reader, units, record);
  for (const zip::Entry& entry : reader->entries()) {
    if (!in_place.contains(&entry)) continue;
    left_alone.emplace(entry.header_offset, entry.name);
  }
  return left_alone;
}

}  // namespace

Result<void, BackupFileError> check_archive_for_restore(
    const std::vector<SaveUnit>& units, const fs::path& archive_file,
    const std::vector<fs::path>& protected_folders) {
  // By place and name: the check reads the archive through a reader of its own.
  auto left_alone = entries_left_alone(units, archive_file, protected_folders);
  return check_archive(archive_file, [&left_alone](const zip::Entry& entry) {
    auto found = left_alone.find(entry.header_offset);
    return found != left_alone.end() && found->second == entry.name;
  });
}

Result<void, BackupFileError> finish_interrupted_restore() {
  // Without a record there is nothing to settle, and a start that writes nothing stays so; a
  // restore that records its moves after this look is a live one, not an interrupted one.
  std::error_code error;
  if (!fs::exists(fs::symlink_status(fs::path(kRestoreRecordPath), error))) return {};
  FolderLock lock(restore_mutex(), scratch_lock_file());
  return settle_locked();
}

bool is_complete_archive(const fs::path& path) {
  auto source = zip::FileSource::open(path);
  return source && zip::ZipReader::open(**source).has_value();
}
Result<void, BackupFileError> decompress_from_file(const std::vector<SaveUnit>& units,
                                                   const fs::path& archive_path,
                                                   const std::vector<fs::path>& protected_folders,
                                                   Progress& progress) {
  FolderLock lock(restore_mutex(), scratch_lock_file());
  if (auto r = check_unit_paths(units, find_protected(protected_folders)); !r) return r;
  // The saves must be whole (all old or all new) again before this restore can tell old from new.
  if (auto r = settle_locked(); !r) return r;
  OwnedFd archive(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (archive.get() < 0) return std::unexpected(create_failed(archive_path.string()));
  // The record is read while the archive's central directory is.
  auto record = std::async(std::launch::async, [&] {
    return zip::load_pack_record(fs::path(kPackRecordsFolder), archive_path, archive.get());
  });
  auto source = zip::FileSource::open(archive.get(), archive_path.string());
  if (!source) return std::unexpected(BackupFileError::CreateFileFailed{source.error()});
  zip::WindowedSource windowed(**source);
  auto reader = zip::ZipReader::open(windowed);
  if (!reader) return std::unexpected(BackupFileError::ZipError{reader.error()});
  // Live files that already hold what the archive would write are neither unpacked nor moved.
  auto in_place = entries_in_place(*reader, units, record.get());

  const fs::path scratch(kScratchFolder);
  if (auto r = prepare_scratch(scratch); !r) return r;
  ScratchEmptier emptier{scratch};
  if (auto r = check_room_to_unpack(*reader, scratch, in_place); !r) return r;
  zip::ExtractOptions options;
  options.skip = [&in_place](const zip::Entry& entry) { return in_place.contains(&entry); };
  options.windows = &windowed;
  if (progress.watched()) {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t files_in_place = 0;
    std::uint64_t bytes_in_place = 0;
    for (const zip::Entry& entry : reader->entries()) {
      if (entry.is_directory() || entry.is_symlink()) continue;
      ++files;
      bytes += entry.uncompressed_size;
      if (in_place.contains(&entry)) {
        ++files_in_place;
        bytes_in_place += entry.uncompressed_size;
      }
    }
    progress.set_totals(files, bytes);
    // Files already in place are restored as soon as they are known to be.
    if (files_in_place != 0) progress.advance(files_in_place, bytes_in_place);
    options.on_extracted = [&progress](std::uint64_t files, std::uint64_t bytes) {
      progress.advance(files, bytes);
    };
  }
  if (auto r = zip::extract_all(*reader, scratch, options); !r) {
    return std::unexpected(BackupFileError::ZipError{r.error()});
  }

  auto moves = plan_moves(units, scratch);
  if (!moves) return std::unexpected(moves.error());
  // Archives made before packing kept out of these folders may still hold copies of them.
  std::vector<fs::path> keep_out = protected_folders;
  keep_out.push_back(scratch);
  if (auto moved = move_into_place(*moves, keep_out); !moved) {
    return std::unexpected(BackupFileError::FsError{moved.error()});
  }

  emptier.dismiss();
  std::error_code error;
  fs::remove_all(scratch, error);
  if (error) return std::unexpected(create_failed(error, scratch.string()));
  progress.complete_step();
  return {};
}

}  // namespace quillfen
