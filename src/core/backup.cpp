#include "core/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/archive.hpp"
#include "core/backup_tree.hpp"
#include "core/local_settings.hpp"
#include "core/opener.hpp"
#include "util/file_io.hpp"
#include "util/json_text.hpp"
#include "util/path_rules.hpp"
#include "util/utf8.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

// Once the safety folder holds this many entries, a restore deletes the oldest one.
constexpr std::size_t kSafetyArchiveLimit = 5;

// ---- Names --------------------------------------------------------------------------------------

Result<GameName, BackupError> game_name_of(const Game& game) {
  auto name = GameName::parse(game.name);
  if (!name) return std::unexpected(BackupError::Unexpected{name.error()});
  return std::move(*name);
}

// The date of a backup to restore or delete; BackupNotExist when it cannot name an archive.
Result<BackupDate, BackupError> backup_date_of(const GameName& name, const std::string& date) {
  auto checked = BackupDate::parse(date);
  if (!checked) return std::unexpected(BackupError::BackupNotExist{name.text(), date});
  return std::move(*checked);
}

// An archive path for the current second, as `place` names it for a date, with that date; when
// the name is taken (a second archive within one second), waits for the next second so nothing is
// overwritten.
std::pair<fs::path, BackupDate> fresh_archive_path(
    const std::function<fs::path(const BackupDate&)>& place) {
  while (true) {
    auto now = std::chrono::system_clock::now();
    BackupDate date = BackupDate::at(now);
    fs::path archive = place(date);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(archive, error))) return {std::move(archive), date};
    auto next_second = std::chrono::ceil<std::chrono::seconds>(now);
    if (next_second == now) next_second += std::chrono::seconds(1);
    std::this_thread::sleep_until(next_second);
  }
}

// ---- Catalogue files ---------------------------------------------------------------------------

Result<Backup, JsonError> read_backup(const JsonNode& node) {
  Backup backup;
  if (node.kind == JsonNode::Kind::Array) {
    if (node.items.size() != 3) {
      return std::unexpected(error_at(node, "invalid length " + std::to_string(node.items.size()) +
                                                ", expected struct Backup with 3 elements"));
    }
    for (auto [field, item] :
         {std::pair{&backup.date, 0}, {&backup.describe, 1}, {&backup.path, 2}}) {
      auto text = read_string(node.items[static_cast<std::size_t>(item)]);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    return backup;
  }
  auto done = RecordReader(node, "Backup")
                  .field("date", into(backup.date, read_string))
                  .field("describe", into(backup.describe, read_string))
                  .field("path", into(backup.path, read_string))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return backup;
}

Result<std::vector<Backup>, JsonError> read_backups(const JsonNode& node) {
  return read_array<Backup>(node, read_backup);
}

Result<BackupListInfo, JsonError> read_backup_list_info(const JsonNode& node) {
  BackupListInfo info;
  if (node.kind == JsonNode::Kind::Array) {
    if (node.items.size() != 2) {
      return std::unexpected(
          error_at(node, "invalid length " + std::to_string(node.items.size()) +
                             ", expected struct BackupListInfo with 2 elements"));
    }
    auto name = read_string(node.items[0]);
    if (!name) return std::unexpected(name.error());
    auto backups = read_backups(node.items[1]);
    if (!backups) return std::unexpected(backups.error());
    return BackupListInfo{std::move(*name), std::move(*backups)};
  }
  auto done = RecordReader(node, "BackupListInfo")
                  .field("name", into(info.name, read_string))
                  .field("backups", into(info.backups, read_backups))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return info;
}

Result<BackupListInfo, BackupError> read_catalogue(const fs::path& file) {
  auto text = read_whole_file(file.string());
  if (!text) return std::unexpected(BackupError::IoError{text.error()});
  auto info = parse_backup_list_info(*text);
  if (!info) return std::unexpected(BackupError::DeserializeError{info.error()});
  return std::move(*info);
}

// Replaces the catalogue file whole, creating its folder when missing.
Result<void, BackupError> write_catalogue(const fs::path& file, const BackupListInfo& info) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(BackupError::IoError{IoError(error, file.parent_path())});
  auto text = write_backup_list_info(info);
  if (!text) return std::unexpected(BackupError::DeserializeError{text.error()});
  auto written = replace_file_atomically(file.string(), *text, 0644);
  if (!written) return std::unexpected(BackupError::IoError{written.error()});
  return {};
}

// The configuration, with a backup path that can become a path (the reader refuses others; this
// keeps any other way in from cutting the path short at a NUL).
Result<Config, BackupError> load_config() {
  auto config = get_config();
  if (!config) return std::unexpected(BackupError(config.error()));
  if (!is_path_text(config->backup_path)) {
    return std::unexpected(BackupError::Unexpected{GenericError(
        "backup path " + quoted_form(config->backup_path) + " holds a NUL character")});
  }
  if (auto tree = check_backup_tree(*config); !tree) return std::unexpected(tree.error());
  return std::move(*config);
}

// What packing must never take in and restoring never write into: the whole backup tree.
std::vector<fs::path> protected_folders(const Config& config) {
  return {backup_tree(config)};
}

// ---- Games being deleted -----------------------------------------------------------------------
//
// A game is deleted in steps that a kill can stop anywhere without leaving half a game: its folder
// is renamed into the deleting folder under its own name, the configuration is saved without it,
// and only then is the folder moved on to the removing folder (under a unique name) and removed
// there. A game set aside while the configuration still lists it is renamed back by the next
// operation on it or the next start; one the configuration no longer lists is removed. Both
// folders' names hold a backslash, which no game name may, so they are never taken for a game's
// folder; packing keeps out of the whole backup tree, so they are never packed either.

// Held while the two folders are created, entered, or removed once empty, so that one thread never
// removes a folder that another is about to rename a game into.
std::mutex& aside_folders_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool lists_game(const Config& config, const GameName& name) {
  return std::ranges::any_of(config.games,
                             [&](const Game& game) { return game.name == name.text(); });
}

// Whether anything, even a dangling link, carries the path; nothing when that cannot be told.
Result<bool, BackupError> something_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(BackupError::IoError{IoError::last(path)});
}

Result<void, BackupError> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(BackupError::IoError{IoError::last(from)});
  }
  return {};
}

// Creates `folder` unless it exists. The caller holds the aside folders' mutex.
Result<void, BackupError> ensure_aside_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(BackupError::IoError{IoError::last(folder)});
  }
  return {};
}

// Removes everything in the removing folder, then the two aside folders once they are empty. What
// cannot be removed stays for the next start and is reported on standard error.
void empty_removing_folder(const Config& config) {
  // Two threads removing one tree at once would report each other's removals as failures.
  static std::mutex removal_mutex;
  std::lock_guard removal(removal_mutex);
  fs::path removing = removing_folder(config);
  std::error_code error;
  for (fs::directory_iterator it(removing, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code removal_error;
    fs::remove_all(it->path(), removal_error);
    if (removal_error) {
      std::cerr << "cannot remove " << quoted_form(it->path().native()) << ": "
                << removal_error.message() << std::endl;
    }
  }
  std::lock_guard guard(aside_folders_mutex());
  ::rmdir(removing.c_str());
  ::rmdir(deleting_folder(config).c_str());
}

// Moves the set-aside folder of the game `name` on to the removing folder and removes it there.
// The caller holds the game's lock.
Result<void, BackupError> discard_set_aside(const Config& config, const GameName& name) {
  {
    std::lock_guard guard(aside_folders_mutex());
    fs::path removing = removing_folder(config);
    if (auto made = ensure_aside_folder(removing); !made) return made;
    // A unique name, so that a folder whose removal fails never blocks a later deletion.
    std::string unique = (removing / "XXXXXX").string();
    if (::mkdtemp(unique.data()) == nullptr) {
      return std::unexpected(BackupError::IoError{IoError::last(removing)});
    }
    if (auto moved = rename_path(set_aside_folder(config, name), unique); !moved) {
      ::rmdir(unique.c_str());
      return moved;
    }
  }
  empty_removing_folder(config);
  return {};
}

// Renames the set-aside folder of the game `name` back into its place.
Result<void, BackupError> put_back(const Config& config, const GameName& name) {
  auto back = rename_path(set_aside_folder(config, name), game_folder(config, name));
  std::lock_guard guard(aside_folders_mutex());
  ::rmdir(deleting_folder(config).c_str());
  return back;
}

// Finishes or undoes a deletion of the game `name` that an earlier run, or a failed step, left
// set aside: renamed back while the configuration lists the game and its place is free, else
// removed. The caller holds the game's lock.
Result<void, BackupError> settle_deletion(const Config& config, const GameName& name) {
  fs::path aside = set_aside_folder(config, name);
  auto aside_exists = something_at(aside);
  if (!aside_exists) return std::unexpected(aside_exists.error());
  if (!*aside_exists) return {};
  fs::path folder = game_folder(config, name);
  auto folder_exists = something_at(folder);
  if (!folder_exists) return std::unexpected(folder_exists.error());
  if (lists_game(config, name) && !*folder_exists) return put_back(config, name);
  return discard_set_aside(config, name);
}

// The configuration, once a deletion of the game `name` left unfinished is finished or undone.
// The caller holds the game's lock.
Result<Config, BackupError> load_config_for(const GameName& name) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  if (auto settled = settle_deletion(*config, name); !settled) {
    return std::unexpected(settled.error());
  }
  return std::move(*config);
}

enum class SetAside {
  Done,
  // There was no folder.
  NoFolder,
  // The file system refuses the deleting folder's name (FAT and exFAT refuse a backslash).
  Refused,
};

// Renames the game's folder into the deleting folder. IoError when something other than a
// folder carries the game's name (a file, or a link to a folder elsewhere, is not ours to remove)
// or the rename fails; nothing has changed then.
Result<SetAside, BackupError> set_game_aside(const Config& config, const GameName& name) {
  fs::path folder = game_folder(config, name);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return SetAside::NoFolder;
    return std::unexpected(BackupError::IoError{IoError::last(folder)});
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        BackupError::IoError{IoError(std::make_error_code(std::errc::not_a_directory), folder)});
  }
  std::lock_guard guard(aside_folders_mutex());
  if (::mkdir(deleting_folder(config).c_str(), 0755) != 0 && errno != EEXIST) {
    if (errno == EINVAL) return SetAside::Refused;
    return std::unexpected(BackupError::IoError{IoError::last(deleting_folder(config))});
  }
  if (auto moved = rename_path(folder, set_aside_folder(config, name)); !moved) {
    return std::unexpected(moved.error());
  }
  return SetAside::Done;
}

// Saves the configuration without any game named `name`; answers it as saved.
Result<Config, ConfigError> unlist_game(const GameName& name) {
  return update_config([&name](Config& config) {
    std::erase_if(config.games, [&](const Game& known) { return known.name == name.text(); });
    return true;
  });
}

// ---- Leftovers of earlier runs ------------------------------------------------------------------

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Removes from `folder` the temporary siblings last written before `cutoff`.
void remove_stale_temporaries(const fs::path& folder,
                              std::chrono::system_clock::time_point cutoff) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  int folder_fd = ::dirfd(listing);
  while (const dirent* item = ::readdir(listing)) {
    if (!is_temporary_name(item->d_name)) continue;
    struct stat st {};
    if (::fstatat(folder_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || modified_at(st) >= cutoff) continue;
    if (::unlinkat(folder_fd, item->d_name, 0) != 0) {
      std::cerr << "cannot remove " << quoted_form((folder / item->d_name).native()) << ": "
                << IoError::last().code.message() << std::endl;
    }
  }
  ::closedir(listing);
}

// Finishes or undoes every deletion left set aside, each under its game's lock.
void settle_every_deletion(const Config& config) {
  std::vector<GameName> names;
  std::error_code error;
  for (fs::directory_iterator it(deleting_folder(config), error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    auto name = GameName::parse(it->path().filename().native());
    if (name) names.push_back(std::move(*name));
  }
  for (const GameName& name : names) {
    auto lock = lock_game(name);
    auto settled = load_config_for(name);
    if (!settled) {
      std::cerr << "cannot finish deleting the game " << quoted_form(name.text()) << ": "
                << settled.error().display() << std::endl;
    }
  }
  empty_removing_folder(config);
}

// The folders a crash may have left temporary siblings in: the backup tree, each game folder and
// its safety folder.
std::vector<fs::path> folders_of_the_tree(const Config& config) {
  fs::path tree = backup_tree(config);
  std::vector<fs::path> folders{tree};
  std::error_code error;
  for (fs::directory_iterator it(tree, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code status_error;
    if (!it->is_directory(status_error) || it->is_symlink(status_error)) continue;
    folders.push_back(it->path());
    folders.push_back(safety_folder(it->path()));
  }
  return folders;
}

// ---- Steps under the game's lock ---------------------------------------------------------------

bool is_missing_file(const BackupError& error) {
  const auto* io = std::get_if<BackupError::IoError>(&error.value);
  return io != nullptr && io->error.code == std::errc::no_such_file_or_directory;
}

// A catalogue for a game folder that lost its own (an add cut short, a transfer cut short): every
// complete archive there that is named like a backup is listed, oldest first, without a
// description, so that nothing backed up becomes invisible; nothing is removed.
BackupListInfo catalogue_of_archives_in(const fs::path& folder, const GameName& name) {
  BackupListInfo info{name.text(), {}};
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const fs::path& archive = it->path();
    auto date = date_of_archive(archive.filename().native());
    if (!date || !is_backup_date(date->text())) continue;
    if (!is_complete_archive(archive)) continue;
    info.backups.push_back({date->text(), "", archive.string()});
  }
  // Creation order, as every catalogue keeps it.
  std::map<std::string, std::int64_t> made;
  for (const Backup& backup : info.backups) {
    made[backup.date] = creation_moment(backup.path, backup.date)
                            .value_or(std::numeric_limits<std::int64_t>::min());
  }
  std::ranges::sort(info.backups, [&made](const Backup& a, const Backup& b) {
    return std::pair(made.at(a.date), a.date) < std::pair(made.at(b.date), b.date);
  });
  return info;
}

// Makes the game's folder and catalogue and answers the catalogue as written.
Result<BackupListInfo, BackupError> create_backup_folder_locked(const GameName& name) {
  auto config = load_config_for(name);
  if (!config) return std::unexpected(config.error());
  fs::path folder = game_folder(*config, name);
  BackupListInfo info{name.text(), {}};
  std::error_code error;
  if (fs::exists(folder, error)) {
    auto existing = read_catalogue(catalogue_file(*config, name));
    if (existing) {
      info = std::move(*existing);
    } else if (is_missing_file(existing.error())) {
      info = catalogue_of_archives_in(folder, name);
    } else {
      return std::unexpected(existing.error());
    }
  } else {
    fs::create_directories(folder, error);
    if (error) return std::unexpected(BackupError::IoError{IoError(error, folder)});
  }
  auto written = write_catalogue(catalogue_file(*config, name), info);
  if (!written) return std::unexpected(written.error());
  return info;
}

// The archives a new one of the game may copy unchanged entries from: its latest backup and its
// latest safety archive, as far as they exist. Nothing is lost when they cannot be found: the
// saves are then compressed.
std::vector<fs::path> reuse_sources(const Config& config, const GameName& name) {
  std::vector<fs::path> sources;
  fs::path folder = game_folder(config, name);
  if (auto info = read_catalogue(catalogue_file(config, name)); info && !info->backups.empty()) {
    if (auto date = BackupDate::parse(info->backups.back().date)) {
      sources.push_back(archive_file(folder, *date));
    }
  }
  fs::path safety = safety_folder(folder);
  std::vector<std::string> safety_archives;
  std::error_code error;
  for (fs::directory_iterator it(safety, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::string file = it->path().filename().native();
    if (date_of_archive(file)) safety_archives.push_back(file);
  }
  if (!safety_archives.empty()) sources.push_back(safety / std::ranges::max(safety_archives));
  return sources;
}

Result<BackupChange, BackupError> backup_save_locked(const Game& game, const GameName& name,
                                                     const std::string& describe,
                                                     Progress& progress) {
  auto config = load_config_for(name);
  if (!config) return std::unexpected(config.error());
  fs::path folder = game_folder(*config, name);
  auto [archive, date] =
      fresh_archive_path([&](const BackupDate& date) { return archive_file(folder, date); });

  progress.begin(ProgressStep::Packing, game.name);
  auto packed = compress_to_file(game.save_paths, archive, protected_folders(*config), progress,
                                 reuse_sources(*config, name));
  if (!packed) {
    // Only missing saves leave a complete archive in place, and it is not kept either. Any other
    // failure leaves none; when the archive could not even be created (the game's folder is
    // gone), that failure is the result, as removing the archive would have failed the same way.
    if (::unlink(archive.c_str()) != 0) {
      IoError removal = IoError::last(archive);
      std::error_code ignored;
      if (removal.code != std::errc::no_such_file_or_directory ||
          !fs::is_directory(archive.parent_path(), ignored)) {
        return std::unexpected(BackupError::IoError{removal});
      }
    }
    return std::unexpected(BackupError::BackupFileError{packed.error()});
  }
  // An archive its catalogue does not list would only take up room, and room may be what the
  // catalogue lacked.
  auto unlisted = [&archive](BackupError error) -> Result<BackupChange, BackupError> {
    ::unlink(archive.c_str());
    return std::unexpected(std::move(error));
  };
  if (!is_utf8(archive.native())) return unlisted(BackupError::NonePathError{archive.native()});

  fs::path catalogue = catalogue_file(*config, name);
  auto info = read_catalogue(catalogue);
  if (!info) return unlisted(info.error());
  info->backups.push_back({date.text(), describe, archive.string()});
  auto written = write_catalogue(catalogue, *info);
  if (!written) return unlisted(written.error());

  return BackupChange{std::move(*config), std::move(*info), std::move(archive)};
}

// The entry the rotation deletes from `names`, which do not include the archive just made: the
// first one by name that is not a complete archive (a crash or an older version may have left
// one), or else the oldest, by when each was made (its name's date says only what the clock said
// then), names of no known form first.
const std::string& entry_to_rotate(const fs::path& safety_folder, std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!is_complete_archive(safety_folder / name)) return name;
  }
  std::map<std::string, std::int64_t> made;
  for (const std::string& name : names) {
    auto date = date_of_safety_archive(name);
    auto moment = date ? creation_moment(safety_folder / name, date->text()) : std::nullopt;
    made[name] = moment.value_or(std::numeric_limits<std::int64_t>::min());
  }
  return *std::ranges::min_element(names, {},
                                   [&made](const std::string& name) { return made.at(name); });
}

Result<std::vector<std::string>, BackupError> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    names.push_back(entries->path().filename().native());
  }
  if (error) return std::unexpected(BackupError::IoError{IoError(error, folder)});
  return names;
}

// NonePathError naming the first of the `names` in `folder` that is not text: the rotation must be
// able to name what it deletes.
Result<void, BackupError> check_names_are_text(const fs::path& folder,
                                               const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!is_utf8(name)) {
      return std::unexpected(BackupError::NonePathError{(folder / name).native()});
    }
  }
  return {};
}

// Packs the live saves into the safety folder and deletes one entry once it is full.
Result<void, BackupError> make_safety_archive(const Game& game, const GameName& name,
                                              const Config& config, const fs::path& folder,
                                              Progress& progress) {
  fs::path safety = safety_folder(folder);
  std::error_code error;
  fs::create_directories(safety, error);
  if (error) return std::unexpected(BackupError::IoError{IoError(error, safety)});
  // A rotation that is bound to fail must fail before the new archive is made, or every failed
  // restore would leave one more archive behind.
  auto before = names_in(safety);
  if (!before) return std::unexpected(before.error());
  if (before->size() + 1 >= kSafetyArchiveLimit) {
    if (auto checked = check_names_are_text(safety, *before); !checked) return checked;
  }
  fs::path archive = fresh_archive_path([&](const BackupDate& date) {
                       return safety_archive_file(safety, date);
                     }).first;
  progress.begin(ProgressStep::SafetyBackup, game.name);
  auto packed = compress_to_file(game.save_paths, archive, protected_folders(config), progress,
                                 reuse_sources(config, name));
  if (!packed) return std::unexpected(BackupError::BackupFileError{packed.error()});

  auto listed = names_in(safety);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string>& names = *listed;
  if (names.size() < kSafetyArchiveLimit) return {};
  if (auto checked = check_names_are_text(safety, names); !checked) return checked;
  // What the rotation makes room for is never what it removes, whatever the clock said.
  std::erase(names, archive.filename().native());
  const std::string& doomed = entry_to_rotate(safety, names);
  std::cout << "oldest\"" << doomed << "\"" << std::endl;
  fs::path oldest = safety / doomed;
  if (::unlink(oldest.c_str()) != 0) {
    return std::unexpected(BackupError::IoError{IoError::last(oldest)});
  }
  return {};
}

// Whether the game's saves equal its latest backup. The caller holds the game's lock.
Result<bool, BackupError> saves_unchanged_locked(const Game& game, const GameName& name,
                                                 const Config& config) {
  auto info = read_catalogue(catalogue_file(config, name));
  if (!info) return std::unexpected(info.error());
  if (info->backups.empty()) return false;
  // A latest entry whose date names no archive has nothing to be equal to.
  auto date = BackupDate::parse(info->backups.back().date);
  if (!date) return false;
  fs::path archive = archive_file(game_folder(config, name), *date);
  auto equal = saves_equal_archive(game.save_paths, archive, protected_folders(config));
  if (!equal) return std::unexpected(BackupError::BackupFileError{equal.error()});
  return *equal;
}

// Whether the archive a restore is about to use can be restored, before anything is changed: a
// damaged one must not cost a safety archive or leave a restore to fail half-way. The data of
// entries the restore will leave alone are not decoded. A missing archive keeps its documented
// course (the safety archive is made, then the restore fails as not found).
Result<void, BackupError> check_before_restore(const Game& game, const Config& config,
                                               const fs::path& archive) {
  auto checked = check_archive_for_restore(game.save_paths, archive, protected_folders(config));
  if (checked) return {};
  const auto* unopened = std::get_if<BackupFileError::CreateFileFailed>(&checked.error().value);
  if (unopened != nullptr && unopened->error.code == std::errc::no_such_file_or_directory) {
    return {};
  }
  return std::unexpected(BackupError::BackupFileError{checked.error()});
}

Result<void, BackupError> apply_backup_locked(const Game& game, const GameName& name,
                                              const BackupDate& date, Progress& progress) {
  auto config = load_config_for(name);
  if (!config) return std::unexpected(config.error());
  fs::path folder = game_folder(*config, name);
  if (auto sound = check_before_restore(game, *config, archive_file(folder, date)); !sound) {
    return sound;
  }
  if (config->settings.extra_backup_when_apply) {
    auto safety = make_safety_archive(game, name, *config, folder, progress);
    if (!safety) return safety;
  }
  progress.begin(ProgressStep::Restoring, game.name);
  auto restored = decompress_from_file(game.save_paths, archive_file(folder, date),
                                       protected_folders(*config), progress);
  if (!restored) return std::unexpected(BackupError::BackupFileError{restored.error()});
  return {};
}

// Removes the backup of `date` from the catalogue `info` of the game `name` (written at once), then
// its archive. When the archive stays, its entries are listed again: retention leaves no archive
// unlisted, and the next run tries again. An archive already gone leaves no entry behind.
Result<BackupChange, BackupError> remove_expired_backup(const Config& config, const GameName& name,
                                                        const BackupDate& date,
                                                        BackupListInfo& info) {
  fs::path catalogue = catalogue_file(config, name);
  fs::path archive = archive_file(game_folder(config, name), date);
  BackupListInfo before = info;
  std::erase_if(info.backups, [&](const Backup& backup) { return backup.date == date.text(); });
  if (auto written = write_catalogue(catalogue, info); !written) {
    info = std::move(before);
    return std::unexpected(written.error());
  }
  if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
    IoError failure = IoError::last(archive);
    info = std::move(before);
    if (auto relisted = write_catalogue(catalogue, info); !relisted) {
      std::cerr << "cannot list " << quoted_form(archive.native())
                << " again: " << relisted.error().display() << std::endl;
    }
    return std::unexpected(BackupError::IoError{std::move(failure)});
  }
  return BackupChange{config, info, std::move(archive)};
}

// Removes what retention allows from the catalogue of a backup just made, oldest first.
void apply_retention(const GameName& name, const LocalSettings& settings,
                     AutoBackupChange& change) {
  if (!settings.auto_backup_keep) return;
  static const std::set<std::string> none;
  auto marked = settings.kept_backups.find(name.text());
  const std::set<std::string>& kept = marked == settings.kept_backups.end() ? none : marked->second;
  BackupListInfo& info = change.made->catalogue;
  for (const std::string& text : expired_backups(info, *settings.auto_backup_keep, kept)) {
    auto date = BackupDate::parse(text);
    if (!date) continue;
    auto removed = remove_expired_backup(change.made->config, name, *date, info);
    if (!removed) {
      change.retention_failure = removed.error();
      return;
    }
    change.removed.push_back(std::move(*removed));
  }
}

}  // namespace

FolderLock lock_game(const GameName& name) {
  static std::mutex registry_lock;
  static std::map<GameName, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_lock);
    auto& slot = locks[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  return FolderLock(*lock, game_lock_file(name));
}

// ---- Catalogue ---------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const BackupListInfo& info) {
  nlohmann::ordered_json out;
  out["name"] = info.name;
  out["backups"] = nlohmann::ordered_json::array();
  for (const Backup& backup : info.backups) {
    nlohmann::ordered_json entry;
    entry["date"] = backup.date;
    entry["describe"] = backup.describe;
    entry["path"] = backup.path;
    out["backups"].push_back(std::move(entry));
  }
  return out;
}

Result<std::string, JsonError> write_backup_list_info(const BackupListInfo& info) {
  return write_pretty_json(to_json(info));
}

Result<BackupListInfo, JsonError> parse_backup_list_info(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(node.error());
  return read_backup_list_info(*node);
}

Result<BackupListInfo, BackupError> get_backup_list_info(const Game& game) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto info = read_catalogue(catalogue_file(*config, *name));
  if (info || !is_missing_file(info.error())) return info;
  // A deletion cut short may hold the catalogue aside; listing waits for no lock otherwise.
  auto aside = something_at(set_aside_folder(*config, *name));
  if (!aside || !*aside) return info;
  auto lock = lock_game(*name);
  auto settled = load_config_for(*name);
  if (!settled) return std::unexpected(settled.error());
  return read_catalogue(catalogue_file(*settled, *name));
}

Result<void, BackupError> set_backup_list_info(const Game& game, const BackupListInfo& info) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto lock = lock_game(*name);
  auto config = load_config_for(*name);
  if (!config) return std::unexpected(config.error());
  return write_catalogue(catalogue_file(*config, *name), info);
}

Result<BackupListInfo, BackupError> read_game_catalogue(const Config& config,
                                                        const GameName& name) {
  return read_catalogue(catalogue_file(config, name));
}

Result<void, BackupError> write_game_catalogue(const Config& config, const GameName& name,
                                               const BackupListInfo& info) {
  return write_catalogue(catalogue_file(config, name), info);
}

Result<BackupChange, BackupError> create_game_backup(const Game& game) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto game_lock = lock_game(*name);
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto created = create_backup_folder_locked(*name);
  if (!created) return std::unexpected(created.error());

  // The configuration may have changed while the folder was made; change what is there now.
  auto saved = update_config([&game](Config& current) {
    auto same_name = std::find_if(current.games.begin(), current.games.end(),
                                  [&](const Game& known) { return known.name == game.name; });
    if (same_name != current.games.end()) {
      *same_name = game;
    } else {
      current.games.push_back(game);
    }
    return true;
  });
  if (!saved) return std::unexpected(BackupError(saved.error()));
  return BackupChange{std::move(*saved), std::move(*created), {}};
}

// ---- Backups and restores ----------------------------------------------------------------------

Result<BackupChange, BackupError> backup_save(const Game& game, const std::string& describe,
                                              Progress& progress) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto lock = lock_game(*name);
  return backup_save_locked(game, *name, describe, progress);
}

Result<void, BackupError> apply_backup(const Game& game, const std::string& date,
                                       Progress& progress) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto backup = backup_date_of(*name, date);
  if (!backup) return std::unexpected(backup.error());
  auto lock = lock_game(*name);
  return apply_backup_locked(game, *name, *backup, progress);
}

std::optional<BackupInstant> instant_of_backup(const Game& game, const std::string& date) {
  auto name = game_name_of(game);
  auto checked = BackupDate::parse(date);
  if (!name || !checked) return std::nullopt;
  auto config = load_config_for(*name);
  if (!config) return std::nullopt;
  return backup_instant(archive_file(game_folder(*config, *name), *checked), date);
}

Result<bool, BackupError> saves_unchanged(const Game& game) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto lock = lock_game(*name);
  auto config = load_config_for(*name);
  if (!config) return std::unexpected(config.error());
  return saves_unchanged_locked(game, *name, *config);
}

Result<void, BackupError> apply_all(Progress& progress) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  for (const Game& game : config->games) {
    auto info = get_backup_list_info(game);
    if (!info) return std::unexpected(info.error());
    if (info->backups.empty()) return std::unexpected(BackupError::NoBackupAvailable{});
    auto restored = apply_backup(game, info->backups.back().date, progress);
    if (!restored) return restored;
  }
  return {};
}

Result<void, BackupError> backup_all(Progress& progress, const BackUpOne& back_up) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  const std::string describe = "Backup all";
  for (const Game& game : config->games) {
    if (back_up) {
      auto saved = back_up(game, describe);
      if (!saved) return saved;
    } else if (auto saved = backup_save(game, describe, progress); !saved) {
      return std::unexpected(saved.error());
    }
  }
  return {};
}

// ---- Housekeeping ------------------------------------------------------------------------------

Result<void, BackupError> set_backup_describe(const Game& game, const std::string& date,
                                              const std::string& describe) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto lock = lock_game(*name);
  auto config = load_config_for(*name);
  if (!config) return std::unexpected(config.error());
  fs::path catalogue = catalogue_file(*config, *name);
  auto info = read_catalogue(catalogue);
  if (!info) return std::unexpected(info.error());
  auto entry = std::find_if(info->backups.begin(), info->backups.end(),
                            [&](const Backup& backup) { return backup.date == date; });
  if (entry == info->backups.end()) {
    return std::unexpected(BackupError::BackupNotExist{game.name, date});
  }
  entry->describe = describe;
  return write_catalogue(catalogue, *info);
}

std::vector<std::string> expired_backups(const BackupListInfo& info, std::uint32_t keep,
                                         const std::set<std::string>& kept) {
  // A date shared with a backup made by hand or kept for good is never taken: a removal takes
  // every entry of its date.
  std::set<std::string> protected_dates = kept;
  for (const Backup& backup : info.backups) {
    if (!is_automatic_description(backup.describe)) protected_dates.insert(backup.date);
  }
  std::vector<std::string> automatic;
  std::set<std::string> seen;
  for (const Backup& backup : info.backups) {
    if (protected_dates.contains(backup.date) || !seen.insert(backup.date).second) continue;
    automatic.push_back(backup.date);
  }
  if (automatic.size() <= keep) return {};
  automatic.resize(automatic.size() - keep);
  return automatic;
}

Result<AutoBackupChange, BackupError> auto_backup_save(const Game& game,
                                                       const std::string& describe,
                                                       UnchangedSaves unchanged,
                                                       Progress& progress) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto lock = lock_game(*name);
  LocalSettings settings = load_local_settings();
  if (unchanged == UnchangedSaves::Skip || settings.skip_unchanged_auto_backups) {
    auto config = load_config_for(*name);
    if (!config) return std::unexpected(config.error());
    // A check that fails is no reason to skip: the backup then says what is wrong.
    auto equal = saves_unchanged_locked(game, *name, *config);
    if (equal && *equal) return AutoBackupChange{std::nullopt, {}, std::nullopt};
  }
  auto made = backup_save_locked(game, *name, describe, progress);
  if (!made) return std::unexpected(made.error());
  AutoBackupChange change{std::move(*made), {}, std::nullopt};
  apply_retention(*name, settings, change);
  return change;
}

Result<BackupChange, BackupError> delete_backup(const Game& game, const std::string& date) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto backup = backup_date_of(*name, date);
  if (!backup) return std::unexpected(backup.error());
  auto lock = lock_game(*name);
  auto config = load_config_for(*name);
  if (!config) return std::unexpected(config.error());
  fs::path archive = archive_file(game_folder(*config, *name), *backup);
  // A missing archive fails and keeps its entry, as before; but the catalogue is rewritten before
  // the file goes, so a crash in between leaves an unlisted archive, never a listed nothing.
  struct stat archive_stat {};
  if (::lstat(archive.c_str(), &archive_stat) != 0) {
    return std::unexpected(BackupError::IoError{IoError::last(archive)});
  }
  fs::path catalogue = catalogue_file(*config, *name);
  auto info = read_catalogue(catalogue);
  if (!info) return std::unexpected(info.error());
  std::erase_if(info->backups, [&](const Backup& backup) { return backup.date == date; });
  auto written = write_catalogue(catalogue, *info);
  if (!written) return std::unexpected(written.error());
  if (::unlink(archive.c_str()) != 0) {
    return std::unexpected(BackupError::IoError{IoError::last(archive)});
  }
  return BackupChange{std::move(*config), std::move(*info), std::move(archive)};
}

Result<GameDeletion, BackupError> delete_game(const Game& game) {
  auto name = game_name_of(game);
  if (!name) return std::unexpected(name.error());
  auto game_lock = lock_game(*name);
  auto config = load_config_for(*name);
  if (!config) return std::unexpected(config.error());
  fs::path folder = game_folder(*config, *name);
  auto set_aside = set_game_aside(*config, *name);
  if (!set_aside) return std::unexpected(set_aside.error());
  if (*set_aside == SetAside::Refused) {
    // Where nothing can be set aside, the folder goes first, as it always did there.
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return std::unexpected(BackupError::IoError{IoError(error, folder)});
  }

  auto unlisted = unlist_game(*name);
  if (!unlisted) {
    if (*set_aside == SetAside::Done) {
      if (auto back = put_back(*config, *name); !back) {
        std::cerr << "cannot put back the folder of " << quoted_form(game.name) << ": "
                  << back.error().display() << std::endl;
      }
    }
    return std::unexpected(BackupError(unlisted.error()));
  }
  // The game is gone now; what cannot be removed yet is removed by a later start.
  if (*set_aside == SetAside::Done) {
    if (auto discarded = discard_set_aside(*config, *name); !discarded) {
      std::cerr << "cannot remove the folder of " << quoted_form(game.name) << ": "
                << discarded.error().display() << std::endl;
    }
  }
  return GameDeletion{std::move(*config), std::move(*unlisted), std::move(folder)};
}

void clean_up_after_earlier_runs(std::chrono::system_clock::time_point started) {
  // File times lag the clock by up to a tick; a margin keeps a file this run has just made.
  auto cutoff = started - std::chrono::seconds(2);
  // First, so that the saves are whole again as early as possible.
  if (auto settled = finish_interrupted_restore(); !settled) {
    std::cerr << "cannot settle an interrupted restore: " << settled.error().display() << std::endl;
  }
  remove_stale_temporaries(".", cutoff);
  auto config = load_config();
  if (!config) return;
  settle_every_deletion(*config);
  for (const fs::path& folder : folders_of_the_tree(*config)) {
    remove_stale_temporaries(folder, cutoff);
  }
}

Result<bool, ConfigError> open_backup_folder(const Game& game) {
  auto config = get_config();
  if (!config) return std::unexpected(config.error());
  auto name = GameName::parse(game.name);
  if (!name) return false;
  return open_with_system(game_folder(*config, *name).string()).has_value();
}

}  // namespace quillfen
