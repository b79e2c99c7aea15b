/*
 * Keeps each game's save archives in its own folder under the backup path, next to a JSON
 * catalogue that lists them. The public operations that change a game check its name, take that
 * game's lock, load the configuration and work on disk first; when always_sync is on, several of
 * them then repeat the change on the cloud storage. The game lock is taken before the
 * configuration lock, and the helpers ending in _locked expect the game lock to be held already.
 * Library failures are wrapped into BackupError variants on the way out, and the first failure
 * ends the operation.
 */
#include "backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "archive.hpp"
#include "file_io.hpp"
#include "json_text.hpp"
#include "opener.hpp"
#include "utf8.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

// The same file name serves for the catalogue on disk and for its cloud copy.
constexpr std::string_view kCatalogueName = "Backups.json";
// This folder sits inside the game's own folder, so deleting the game removes the safety archives
// too.
constexpr std::string_view kSafetyFolderName = "extra_backup";
// Once the safety folder holds this many entries, a restore deletes the oldest one.
constexpr std::size_t kSafetyArchiveLimit = 5;

// ---- Names --------------------------------------------------------------------------------------

Result<void, BackupError> check_game_name(const std::string& name) {
  // The name becomes a path component below the backup path and part of the remote paths, so it is
  // refused before any path is built from it.
  if (is_single_component(name)) return {};
  return std::unexpected(BackupError::Unexpected{
      GenericError("game name " + quoted_form(name) + " is not a single folder name")});
}

fs::path catalogue_file(const Config& config, const std::string& name) {
  return game_folder(config, name) / kCatalogueName;
}

// The remote path of a local file or folder: its components joined with "/".
Result<std::string, BackupError> remote_path_of(const fs::path& local) {
  // Iterating over an fs::path drops repeated separators, so "./save_data//Foo/a.zip" yields ".",
  // "save_data", "Foo" and "a.zip" and comes out as "./save_data/Foo/a.zip". A component that is
  // not UTF-8 fails the whole conversion.
  std::string remote;
  for (const fs::path& component : local) {
    if (!is_utf8(component.native())) return std::unexpected(BackupError::NonePathError{});
    if (!remote.empty()) remote += '/';
    remote += component.native();
  }
  return remote;
}

std::string format_local_time(const char* pattern, std::time_t when) {
  std::tm local{};
  // localtime_r fills the caller's struct, whereas localtime shares one static buffer between
  // threads; backups of different games may run at the same time.
  localtime_r(&when, &local);
  char text[64];
  // strftime returns 0 when the text does not fit, which would give an empty name. The longest
  // pattern used here, "Overwrite_" plus a 19-character timestamp, needs 29 characters of the 64.
  std::size_t length = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, length);
}

// The archive `folder`/<strftime(pattern)>.zip for the current second; when that name is taken
// (a second archive within one second), waits for the next second so nothing is overwritten.
fs::path fresh_archive_path(const fs::path& folder, const char* pattern, std::string* date) {
  // The caller must hold the game's lock: the name is only found to be free here, not reserved, so
  // another thread could otherwise pick the same one. On return, date holds the archive's name
  // without ".zip".
  while (true) {
    auto now = std::chrono::system_clock::now();
    *date = format_local_time(pattern, std::chrono::system_clock::to_time_t(now));
    fs::path archive = folder / (*date + ".zip");
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name.
    if (!fs::exists(fs::symlink_status(archive, error))) return archive;
    // At 12:00:05.3 the wait ends at 12:00:06. At exactly 12:00:05.0 ceil returns the same
    // instant, so a second is added; without that the sleep would return at once and the loop
    // would spin on the same name.
    auto next_second = std::chrono::ceil<std::chrono::seconds>(now);
    if (next_second == now) next_second += std::chrono::seconds(1);
    std::this_thread::sleep_until(next_second);
  }
}

// ---- Catalogue files ---------------------------------------------------------------------------

Result<Backup, JsonError> read_backup(const JsonNode& node) {
  Backup backup;
  // A record may be written as an object with named fields or as a bare array, where position
  // decides the field: date, describe, path. The array must have exactly three items, which keeps
  // the indexing below in range.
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
  // The array form is the name followed by the list of backups. The length check comes first
  // because both items are indexed without a further check.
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

// Keeps the two ways of failing apart: a file that cannot be read gives IoError, while text that
// is not a valid catalogue gives DeserializeError.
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
  // create_directories reports no error when the folder already exists, so this serves first-time
  // creation and later rewrites alike.
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(BackupError::IoError{IoError(error, file.parent_path())});
  auto text = write_backup_list_info(info);
  // A failure to produce the JSON text is reported under the same variant as a failure to parse
  // it. It returns before the file is touched, so the previous catalogue stays.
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
  return std::move(*config);
}

// What packing must never take in and restoring never write into: the whole backup tree.
std::vector<fs::path> protected_folders(const Config& config) {
  return {fs::path(config.backup_path)};
}

Result<Connection, BackupError> connect(const Config& config) {
  auto connection = get_op(config.settings.cloud_settings.backend);
  if (!connection) return std::unexpected(BackupError::BackendError{connection.error()});
  return std::move(*connection);
}

Result<void, BackupError> upload_catalogue(const Connection& connection,
                                           const BackupListInfo& info) {
  auto uploaded = upload_backup_info(connection, info);
  if (!uploaded) return std::unexpected(BackupError::BackendError{uploaded.error()});
  return {};
}

BackupError cloud_failure(const StorageError& error) {
  return BackupError::BackendError{BackendError::CloudError{error}};
}

// With cloud sync on, follows a local change of one archive and the catalogue listing it: uploads
// the catalogue, then applies `change` to the archive's remote path.
Result<void, BackupError> sync_archive_change(
    const Config& config, const BackupListInfo& info, const fs::path& archive,
    const std::function<Result<void, BackupError>(const Connection&, const std::string&)>& change) {
  // With sync off this succeeds without opening a connection. With sync on, the callers have
  // already finished the local change, and a failure from here on does not undo it: an error can
  // be returned although the archive and catalogue on disk are up to date.
  if (!config.settings.cloud_settings.always_sync) return {};
  auto connection = connect(config);
  if (!connection) return std::unexpected(connection.error());
  auto uploaded = upload_catalogue(*connection, info);
  if (!uploaded) return uploaded;
  auto remote = remote_path_of(archive);
  if (!remote) return std::unexpected(remote.error());
  return change(*connection, *remote);
}

// ---- Steps under the game's lock ---------------------------------------------------------------

Result<void, BackupError> create_backup_folder_locked(const std::string& name) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  fs::path folder = game_folder(*config, name);
  BackupListInfo info{name, {}};
  std::error_code error;
  // An existing folder keeps its list of backups: the catalogue is read and written back, not
  // reset. If the folder is there but its catalogue cannot be read, the call fails instead of
  // replacing it with an empty one.
  if (fs::exists(folder, error)) {
    auto existing = read_catalogue(folder / kCatalogueName);
    if (!existing) return std::unexpected(existing.error());
    info = std::move(*existing);
  } else {
    fs::create_directories(folder, error);
    if (error) return std::unexpected(BackupError::IoError{IoError(error, folder)});
  }
  auto written = write_catalogue(folder / kCatalogueName, info);
  if (!written) return written;
  if (!config->settings.cloud_settings.always_sync) return {};
  auto connection = connect(*config);
  if (!connection) return std::unexpected(connection.error());
  return upload_catalogue(*connection, info);
}

Result<void, BackupError> backup_save_locked(const Game& game, const std::string& describe,
                                             Progress* progress) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  std::string date;
  fs::path archive =
      fresh_archive_path(game_folder(*config, game.name), "%Y-%m-%d_%H-%M-%S", &date);

  if (progress != nullptr) progress->begin(ProgressStep::Packing, game.name);
  // The archive is written before the catalogue mentions it, so a stop in between leaves an
  // unlisted file and not an entry without a file. Packing skips the backup tree, as otherwise a
  // save path that contains it would pull earlier archives into the new one.
  auto packed = compress_to_file(game.save_paths, archive, protected_folders(*config), progress);
  if (!packed) {
    // Only missing saves leave a complete archive in place, and it is not kept either. Any other
    // failure leaves none; when the archive could not even be created (the game's folder is
    // gone), that failure is the result, as removing the archive would have failed the same way.
    if (::unlink(archive.c_str()) != 0) {
      IoError removal = IoError::last(archive);
      std::error_code ignored;
      // A missing file in a folder that still exists is the ordinary result of a packing failure
      // that left nothing behind, so control falls through to the packing error. Any other removal
      // failure is returned in its place.
      if (removal.code != std::errc::no_such_file_or_directory ||
          !fs::is_directory(archive.parent_path(), ignored)) {
        return std::unexpected(BackupError::IoError{removal});
      }
    }
    return std::unexpected(BackupError::BackupFileError{packed.error()});
  }
  // The path is about to be stored in the catalogue, and JSON text has to be UTF-8.
  if (!is_utf8(archive.native())) return std::unexpected(BackupError::NonePathError{});

  fs::path catalogue = catalogue_file(*config, game.name);
  auto info = read_catalogue(catalogue);
  if (!info) return std::unexpected(info.error());
  // New entries go at the end, and apply_all relies on this order when it takes the last entry as
  // the latest backup.
  info->backups.push_back({date, describe, archive.string()});
  auto written = write_catalogue(catalogue, *info);
  if (!written) return written;

  return sync_archive_change(
      *config, *info, archive,
      [&archive, &game, progress](const Connection& connection,
                                  const std::string& remote) -> Result<void, BackupError> {
        // Stays empty when nobody watches the progress, and upload_file then gets no callback.
        TransferProgress on_moved = nullptr;
        if (progress != nullptr) {
          std::error_code error;
          std::uintmax_t size = fs::file_size(archive, error);
          progress->begin(ProgressStep::Uploading, game.name);
          // The totals are one file and its size in bytes. A size that cannot be read is passed as
          // unknown and does not stop the upload.
          progress->set_totals(1, error ? std::nullopt : std::optional<std::uint64_t>(size));
          // Bytes are counted while the transfer runs, with 0 files; the one file is counted after
          // the upload has succeeded.
          on_moved = [progress](std::uint64_t bytes) { progress->advance(0, bytes); };
        }
        auto sent = upload_file(connection, remote, archive, on_moved);
        if (!sent) {
          // The error holds either an IoError or a StorageError. std::get throws on any other
          // alternative, so a further kind of error would need its own branch here.
          if (const auto* io = std::get_if<IoError>(&sent.error())) {
            return std::unexpected(BackupError::IoError{*io});
          }
          return std::unexpected(cloud_failure(std::get<StorageError>(sent.error())));
        }
        if (progress != nullptr) progress->advance(1, 0);
        return {};
      });
}

// The entry the rotation deletes from the sorted `names`: the first one that is not a complete
// archive (a crash or an older version may have left one), or else the first, the oldest.
const std::string& entry_to_rotate(const fs::path& safety_folder,
                                   const std::vector<std::string>& names) {
  // The names must not be empty, since front() is the fallback; the caller gets here only with at
  // least kSafetyArchiveLimit of them. The result refers into the vector, which has to outlive it.
  for (const std::string& name : names) {
    if (!is_complete_archive(safety_folder / name)) return name;
  }
  return names.front();
}

// Packs the live saves into the safety folder and deletes one entry once it is full.
Result<void, BackupError> make_safety_archive(const Game& game, const Config& config,
                                              const fs::path& folder, Progress* progress) {
  fs::path safety_folder = folder / kSafetyFolderName;
  std::error_code error;
  fs::create_directories(safety_folder, error);
  if (error) return std::unexpected(BackupError::IoError{IoError(error, safety_folder)});
  std::string name;
  fs::path archive = fresh_archive_path(safety_folder, "Overwrite_%Y-%m-%d_%H-%M-%S", &name);
  if (progress != nullptr) progress->begin(ProgressStep::SafetyBackup, game.name);
  auto packed = compress_to_file(game.save_paths, archive, protected_folders(config), progress);
  if (!packed) return std::unexpected(BackupError::BackupFileError{packed.error()});

  std::vector<std::string> names;
  // The listing takes in every entry of the folder, including the archive just written. The error
  // code is tested before each step because increment reports a read failure through it.
  fs::directory_iterator entries(safety_folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    names.push_back(entries->path().filename().native());
  }
  if (error) return std::unexpected(BackupError::IoError{IoError(error, safety_folder)});
  // The count includes the new archive: with four old ones it reaches 5 and one is deleted, so the
  // folder settles at four. Only one entry goes per call, so a folder that already held eight
  // grows to nine and returns to eight.
  if (names.size() < kSafetyArchiveLimit) return {};
  for (const std::string& entry : names) {
    if (!is_utf8(entry)) return std::unexpected(BackupError::NonePathError{});
  }
  // The timestamp has fixed width and runs from year to second, so among names with the same
  // prefix alphabetical order is time order: "Overwrite_2024-01-31_..." sorts before
  // "Overwrite_2024-02-01_...".
  std::sort(names.begin(), names.end());
  const std::string& doomed = entry_to_rotate(safety_folder, names);
  std::cout << "oldest\"" << doomed << "\"" << std::endl;
  fs::path oldest = safety_folder / doomed;
  if (::unlink(oldest.c_str()) != 0) {
    return std::unexpected(BackupError::IoError{IoError::last(oldest)});
  }
  return {};
}

Result<void, BackupError> apply_backup_locked(const Game& game, const std::string& date,
                                              Progress* progress) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  fs::path folder = game_folder(*config, game.name);
  if (config->settings.extra_backup_when_apply) {
    // The restore writes over the live saves, so a failed safety archive ends the call before any
    // of them is touched. That includes a failure to delete the surplus entry.
    auto safety = make_safety_archive(game, *config, folder, progress);
    if (!safety) return safety;
  }
  if (progress != nullptr) progress->begin(ProgressStep::Restoring, game.name);
  auto restored =
      decompress_from_file(game.save_paths, folder, date, protected_folders(*config), progress);
  if (!restored) return std::unexpected(BackupError::BackupFileError{restored.error()});
  return {};
}

}  // namespace

// Serialises everything that reads and rewrites one game's catalogue or folder, and restores.
std::unique_lock<std::mutex> lock_game(const std::string& name) {
  // Guards only the map and is released before the game's own mutex is locked, so waiting for one
  // busy game does not hold up the others.
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_lock);
    // Slots are created on first use and not erased, even when the game is deleted, so the raw
    // pointer stays valid after the registry is unlocked.
    auto& slot = locks[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  // Ownership passes to the caller, and the lock lasts as long as the returned object. std::mutex
  // is not recursive: a function holding it must not call another one that locks the same game,
  // which is why the _locked helpers exist.
  return std::unique_lock(*lock);
}

fs::path game_folder(const Config& config, const std::string& name) {
  // The name has to be checked beforehand. Joining an absolute path discards the left side, so
  // "/b" / "/etc" is "/etc", and ".." would climb out of the backup path.
  return fs::path(config.backup_path) / name;
}

// ---- Catalogue ---------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const BackupListInfo& info) {
  // ordered_json keeps the keys in the order they are added, where the plain json type would sort
  // them.
  nlohmann::ordered_json out;
  out["name"] = info.name;
  // Set before the loop so that a game without backups is written with an empty array and not
  // without the field.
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

// Takes no lock. A concurrent change replaces the catalogue as a whole, so the result is the list
// from before or after it, though it may be out of date by the time it is used.
Result<BackupListInfo, BackupError> get_backup_list_info(const Game& game) {
  auto name = check_game_name(game.name);
  if (!name) return std::unexpected(name.error());
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  return read_catalogue(catalogue_file(*config, game.name));
}

// The given list replaces the stored one entirely; nothing is merged. The lock covers this write,
// not an earlier read by the caller.
Result<void, BackupError> set_backup_list_info(const Game& game, const BackupListInfo& info) {
  auto name = check_game_name(game.name);
  if (!name) return name;
  auto lock = lock_game(game.name);
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  return write_catalogue(catalogue_file(*config, game.name), info);
}

// Neither checks the name nor takes the game's lock; both are left to the caller, as with
// write_game_catalogue.
Result<BackupListInfo, BackupError> read_game_catalogue(const Config& config,
                                                        const std::string& name) {
  return read_catalogue(catalogue_file(config, name));
}

Result<void, BackupError> write_game_catalogue(const Config& config, const std::string& name,
                                               const BackupListInfo& info) {
  return write_catalogue(catalogue_file(config, name), info);
}

Result<void, BackupError> create_game_backup(const Game& game) {
  auto valid = check_game_name(game.name);
  if (!valid) return valid;
  auto game_lock = lock_game(game.name);
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  // The folder comes before the configuration entry. If a later step fails, the call can be
  // repeated, because an existing folder is accepted and keeps its catalogue.
  auto created = create_backup_folder_locked(game.name);
  if (!created) return created;

  // The configuration may have changed while the folder was made; change what is there now.
  std::lock_guard config_guard(config_lock());
  // Loading, changing and saving all happen under the configuration lock, so a change made by
  // another holder of it is not overwritten with stale data.
  config = load_config();
  if (!config) return std::unexpected(config.error());
  auto same_name = std::find_if(config->games.begin(), config->games.end(),
                                [&](const Game& known) { return known.name == game.name; });
  // Games are identified by name alone. A known game is replaced where it stands, which keeps the
  // order of the list, and a new one is appended.
  if (same_name != config->games.end()) {
    *same_name = game;
  } else {
    config->games.push_back(game);
  }
  auto saved = set_config(*config);
  if (!saved) return std::unexpected(BackupError(saved.error()));
  return {};
}

// ---- Backups and restores ----------------------------------------------------------------------

Result<void, BackupError> backup_save(const Game& game, const std::string& describe,
                                      Progress* progress) {
  auto valid = check_game_name(game.name);
  if (!valid) return valid;
  auto lock = lock_game(game.name);
  return backup_save_locked(game, describe, progress);
}

Result<void, BackupError> apply_backup(const Game& game, const std::string& date,
                                       Progress* progress) {
  auto valid = check_game_name(game.name);
  if (!valid) return valid;
  // The date is used as an archive's file name, so a value such as "../x" cannot name a backup of
  // this game and is reported as one that does not exist.
  if (!is_single_component(date)) {
    return std::unexpected(BackupError::BackupNotExist{game.name, date});
  }
  auto lock = lock_game(game.name);
  return apply_backup_locked(game, date, progress);
}

Result<void, BackupError> apply_all(Progress* progress) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  // No lock is held across the loop, because apply_backup takes each game's lock itself. The first
  // failure ends the run, and a game without any backup counts as one; games handled earlier stay
  // restored.
  for (const Game& game : config->games) {
    auto info = get_backup_list_info(game);
    if (!info) return std::unexpected(info.error());
    if (info->backups.empty()) return std::unexpected(BackupError::NoBackupAvailable{});
    auto restored = apply_backup(game, info->backups.back().date, progress);
    if (!restored) return restored;
  }
  return {};
}

Result<void, BackupError> backup_all(Progress* progress) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  for (const Game& game : config->games) {
    // Each game is locked and synced separately inside backup_save. A failure stops the loop, and
    // the backups already made are kept.
    auto saved = backup_save(game, "Backup all", progress);
    if (!saved) return saved;
  }
  return {};
}

// ---- The cloud copy ----------------------------------------------------------------------------

std::string remote_game_folder(const std::string& name) {
  // The root is fixed and the trailing slash is part of the result, so the callers append a file
  // name directly: game "Foo" with date "d" gives "./save_data/Foo/d.zip".
  return "./save_data/" + name + "/";
}

std::string remote_catalogue_path(const std::string& name) {
  return remote_game_folder(name) + std::string(kCatalogueName);
}

std::string remote_archive_path(const std::string& name, const std::string& date) {
  return remote_game_folder(name) + date + ".zip";
}

Result<void, BackendError> upload_backup_info(const Connection& connection,
                                              const BackupListInfo& info) {
  auto text = write_backup_list_info(info);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  // The remote folder follows the name stored in the catalogue itself, so info.name has to match
  // the game it belongs to.
  auto written = write_remote_file(connection, remote_catalogue_path(info.name), *text);
  if (!written) return std::unexpected(BackendError::CloudError{written.error()});
  return {};
}

// ---- Housekeeping ------------------------------------------------------------------------------

Result<void, BackupError> set_backup_describe(const Game& game, const std::string& date,
                                              const std::string& describe) {
  auto valid = check_game_name(game.name);
  if (!valid) return valid;
  auto lock = lock_game(game.name);
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  fs::path catalogue = catalogue_file(*config, game.name);
  auto info = read_catalogue(catalogue);
  if (!info) return std::unexpected(info.error());
  auto entry = std::find_if(info->backups.begin(), info->backups.end(),
                            [&](const Backup& backup) { return backup.date == date; });
  if (entry == info->backups.end()) {
    return std::unexpected(BackupError::BackupNotExist{game.name, date});
  }
  // Only the first entry with this date changes, and only on disk. The cloud copy gets the new
  // text with the next upload of the catalogue.
  entry->describe = describe;
  return write_catalogue(catalogue, *info);
}

Result<void, BackupError> delete_backup(const Game& game, const std::string& date) {
  auto valid = check_game_name(game.name);
  if (!valid) return valid;
  if (!is_single_component(date)) {
    return std::unexpected(BackupError::BackupNotExist{game.name, date});
  }
  auto lock = lock_game(game.name);
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  fs::path archive = game_folder(*config, game.name) / (date + ".zip");
  // A missing archive fails and keeps its entry, as before; but the catalogue is rewritten before
  // the file goes, so a crash in between leaves an unlisted archive, never a listed nothing.
  struct stat archive_stat {};
  // lstat looks at the entry itself and not at what a link points to, which matches unlink below:
  // both act on the name in the game's folder.
  if (::lstat(archive.c_str(), &archive_stat) != 0) {
    return std::unexpected(BackupError::IoError{IoError::last(archive)});
  }
  fs::path catalogue = catalogue_file(*config, game.name);
  auto info = read_catalogue(catalogue);
  if (!info) return std::unexpected(info.error());
  // Removes every entry with this date. If none is listed the catalogue keeps its content and the
  // file is still deleted, because the archive is found through its date and not through the
  // stored path.
  std::erase_if(info->backups, [&](const Backup& backup) { return backup.date == date; });
  auto written = write_catalogue(catalogue, *info);
  if (!written) return written;
  if (::unlink(archive.c_str()) != 0) {
    return std::unexpected(BackupError::IoError{IoError::last(archive)});
  }

  return sync_archive_change(
      *config, *info, archive,
      [](const Connection& connection, const std::string& remote) -> Result<void, BackupError> {
        auto deleted = delete_remote_file(connection, remote);
        if (!deleted) return std::unexpected(cloud_failure(deleted.error()));
        return {};
      });
}

Result<void, BackupError> delete_game(const Game& game) {
  auto valid = check_game_name(game.name);
  if (!valid) return valid;
  auto game_lock = lock_game(game.name);
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  fs::path folder = game_folder(*config, game.name);
  std::error_code error;
  // The status is taken without following links, so a link to a folder shows up as a link and
  // fails the directory check below.
  fs::file_status status = fs::symlink_status(folder, error);
  if (!fs::exists(status)) {
    return std::unexpected(BackupError::IoError{
        IoError(std::make_error_code(std::errc::no_such_file_or_directory), folder)});
  }
  // A file, or a link to a folder elsewhere, that happens to carry the game's name is not ours
  // to remove.
  if (!fs::is_directory(status)) {
    return std::unexpected(
        BackupError::IoError{IoError(std::make_error_code(std::errc::not_a_directory), folder)});
  }
  // When removal fails, the game is still in the configuration, so the deletion can be tried
  // again.
  fs::remove_all(folder, error);
  if (error) return std::unexpected(BackupError::IoError{IoError(error, folder)});

  {
    // The inner scope releases the configuration lock before the network steps. The configuration
    // is loaded afresh here because the copy read above may have become outdated while the folder
    // was being removed.
    std::lock_guard config_guard(config_lock());
    auto current = load_config();
    if (!current) return std::unexpected(current.error());
    std::erase_if(current->games, [&](const Game& known) { return known.name == game.name; });
    auto saved = set_config(*current);
    if (!saved) return std::unexpected(BackupError(saved.error()));
  }

  if (!config->settings.cloud_settings.always_sync) return {};
  auto connection = connect(*config);
  if (!connection) return std::unexpected(connection.error());
  if (!is_utf8(folder.native())) return std::unexpected(BackupError::NonePathError{});
  std::cout << "\"" << folder.native() << "\"" << std::endl;
  auto remote = remote_path_of(folder);
  if (!remote) return std::unexpected(remote.error());
  auto removed = remove_remote_folder(*connection, *remote);
  if (!removed) return std::unexpected(cloud_failure(removed.error()));
  // The configuration goes up last, so a failure to remove the remote folder leaves the remote
  // configuration as it was.
  auto uploaded = upload_config(*connection);
  if (!uploaded) return std::unexpected(BackupError::BackendError{uploaded.error()});
  return {};
}

Result<bool, ConfigError> open_backup_folder(const Game& game) {
  auto config = get_config();
  if (!config) return std::unexpected(config.error());
  if (!is_single_component(game.name)) return false;
  // An unusable game name and a failed attempt to open the folder both give false; only a
  // configuration that cannot be read is returned as an error.
  return open_with_system(game_folder(*config, game.name).string()).has_value();
}

}  // namespace quillfen
