#include "core/cloud_mirror.hpp"

#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "archive/archive_check.hpp"
#include "core/remote_side.hpp"
#include "util/utf8.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

namespace {

namespace fs = std::filesystem;

// Held by one game's mirrored operation from before its local change to the end of its mirror,
// so that the server sees one game's changes in the order they were made here. Local work never
// takes it.
std::unique_lock<std::mutex> take_mirror_turn(const std::string& name) {
  // `guard` protects only the map and is released before the wait on the game's own mutex, so a
  // stalled mirror of one game does not hold up the others. The pointer stays valid after that
  // because std::map never moves its nodes and no entry is erased here. The mutex is not
  // recursive: a thread that already holds a game's turn must not ask for it again.
  static std::mutex guard;
  static std::map<std::string, std::mutex> turns;
  std::mutex* turn = nullptr;
  {
    std::lock_guard held(guard);
    turn = &turns[name];
  }
  return std::unique_lock(*turn);
}

// Held while the configuration is uploaded, so that uploads never overtake one another.
std::mutex& config_upload_lock() {
  static std::mutex lock;
  return lock;
}

Result<void, BackendError> upload_config_in_turn(const Connection& connection) {
  // The lock must cover the whole upload, or an older upload could finish last and replace a newer
  // configuration on the server.
  std::lock_guard turn(config_upload_lock());
  return upload_config(connection);
}

// The remote path of a local file or folder: its components joined with "/".
Result<std::string, BackupError> remote_path_of(const fs::path& local) {
  std::string remote;
  for (const fs::path& component : local) {
    if (!is_utf8(component.native())) {
      return std::unexpected(BackupError::NonePathError{local.native()});
    }
    // The separator goes in only once something precedes it, so a relative path stays relative:
    // the components ".", "save_data", "G" become "./save_data/G".
    if (!remote.empty()) remote += '/';
    remote += component.native();
  }
  return remote;
}

Result<Connection, BackupError> connect(const Config& config) {
  auto connection = get_op(config.settings.cloud_settings.backend);
  if (!connection) return std::unexpected(BackupError::BackendError{connection.error()});
  return std::move(*connection);
}

// A name for a staging file no other upload picks: 64 random bits.
std::string random_tag() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uint64_t bits = random();
  std::string tag;
  for (int i = 0; i < 16; ++i, bits >>= 4) tag += kHex[bits & 0xF];
  return tag;
}

// Commits one change of the game `info.name` to the server under the protocol of remote_side.hpp.
Result<void, BackupError> commit_change(const Connection& connection, const std::string& game,
                                        const std::vector<StagedMove>& moves,
                                        const std::function<void(BackupListInfo&)>& edit,
                                        const std::vector<std::string>& removals) {
  auto name = GameName::parse(game);
  if (!name)
    return std::unexpected(BackupError::BackendError{BackendError::Unexpected{name.error()}});
  WebDavSide side(connection);
  auto done = commit_catalogue_change(side, *name, moves, edit, removals);
  if (!done) return std::unexpected(BackupError::BackendError{done.error()});
  return {};
}

// The entry of `date` in `catalogue`, when it lists one.
std::optional<Backup> entry_of(const BackupListInfo& catalogue, const std::string& date) {
  for (const Backup& backup : catalogue.backups) {
    if (backup.date == date) return backup;
  }
  return std::nullopt;
}

// The date of the archive file `archive`; empty for a name that is none.
std::string date_of(const fs::path& archive) {
  auto date = date_of_archive(archive.filename().native());
  return date ? date->text() : std::string();
}

BackupError backup_error(const StorageError& error) {
  // Wrapped twice, as a CloudError inside a BackendError, which is the form that a failed
  // connection or catalogue upload also takes here.
  return BackupError::BackendError{BackendError::CloudError{error}};
}

bool always_sync(const Config& config) {
  return config.settings.cloud_settings.always_sync;
}

// Sends the archive a backup made to `remote`, counting its bytes as "uploading".
Result<void, BackupError> upload_archive(const Connection& connection, const BackupChange& made,
                                         const std::string& remote, Progress& progress) {
  TransferProgress on_moved = nullptr;
  if (progress.watched()) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(made.archive, error);
    progress.begin(ProgressStep::Uploading, made.catalogue.name);
    progress.set_totals(1, error ? std::nullopt : std::optional<std::uint64_t>(size));
    on_moved = [&progress](std::uint64_t bytes) { progress.advance(0, bytes); };
  }
  // A damaged archive must not replace whatever the server holds under its name, nor be listed
  // there by the catalogue that follows it.
  if (auto sound = check_archive(made.archive); !sound) {
    if (const auto* unread = std::get_if<BackupFileError::CreateFileFailed>(&sound.error().value)) {
      return std::unexpected(BackupError::IoError{unread->error});
    }
    return std::unexpected(BackupError::BackupFileError{sound.error()});
  }
  auto sent = upload_file(connection, remote, made.archive, on_moved);
  if (!sent) {
    if (const auto* io = std::get_if<IoError>(&sent.error())) {
      return std::unexpected(BackupError::IoError{*io});
    }
    return std::unexpected(backup_error(std::get<StorageError>(sent.error())));
  }
  progress.advance(1, 0);
  return {};
}

// Follows a new backup: its archive first (to a staging file, moved to its name with the game's
// folder locked), then the server's catalogue with the new entry added, so the server's
// catalogue never lists an archive it lacks and keeps what other machines listed meanwhile.
Result<void, BackupError> mirror_new_backup(const BackupChange& made, Progress& progress) {
  if (!always_sync(made.config)) return {};
  auto connection = connect(made.config);
  if (!connection) return std::unexpected(connection.error());
  auto remote = remote_path_of(made.archive);
  if (!remote) return std::unexpected(remote.error());
  StagedMove move{*remote + "." + random_tag() + ".part", *remote};
  auto sent = upload_archive(*connection, made, move.staging, progress);
  if (!sent) return sent;
  std::optional<Backup> entry = entry_of(made.catalogue, date_of(made.archive));
  return commit_change(*connection, made.catalogue.name, {move},
                       [&](BackupListInfo& info) {
                         if (entry && !entry_of(info, entry->date)) info.backups.push_back(*entry);
                       },
                       {});
}

// Follows a deleted backup: the server's catalogue without it first, then its archive.
Result<void, BackupError> mirror_deleted_backup(const BackupChange& deleted) {
  if (!always_sync(deleted.config)) return {};
  auto connection = connect(deleted.config);
  if (!connection) return std::unexpected(connection.error());
  auto remote = remote_path_of(deleted.archive);
  if (!remote) return std::unexpected(remote.error());
  const std::string date = date_of(deleted.archive);
  return commit_change(*connection, deleted.catalogue.name, {},
                       [&](BackupListInfo& info) {
                         std::erase_if(info.backups,
                                       [&](const Backup& backup) { return backup.date == date; });
                       },
                       {*remote});
}

// Follows an added game: its catalogue (kept as it is where the server has one already: another
// machine's backups of the game), then the configuration that lists it.
Result<void, BackupError> mirror_added_game(const BackupChange& added) {
  if (always_sync(added.config)) {
    auto connection = connect(added.config);
    if (!connection) return std::unexpected(connection.error());
    auto made = commit_change(*connection, added.catalogue.name, {}, [](BackupListInfo&) {}, {});
    if (!made) return made;
  }
  auto mirrored = mirror_config(added.config);
  if (!mirrored) return std::unexpected(BackupError(mirrored.error()));
  return {};
}

// Follows a deleted game: the configuration without it, the remote folder, and the
// configuration once more.
Result<void, BackupError> mirror_deleted_game(const GameDeletion& deleted) {
  auto mirrored = mirror_config(deleted.saved);
  if (!mirrored) return std::unexpected(BackupError(mirrored.error()));
  if (!always_sync(deleted.config)) return {};
  auto connection = connect(deleted.config);
  if (!connection) return std::unexpected(connection.error());
  // Checked as a whole before it is printed. A failure from here on leaves the configuration
  // uploaded above in place.
  if (!is_utf8(deleted.folder.native())) {
    return std::unexpected(BackupError::NonePathError{deleted.folder.native()});
  }
  std::cout << "\"" << deleted.folder.native() << "\"" << std::endl;
  auto remote = remote_path_of(deleted.folder);
  if (!remote) return std::unexpected(remote.error());
  auto removed = remove_remote_folder(*connection, *remote);
  if (!removed) return std::unexpected(backup_error(removed.error()));
  auto uploaded = upload_config_in_turn(*connection);
  if (!uploaded) return std::unexpected(BackupError::BackendError{uploaded.error()});
  return {};
}

}  // namespace

Result<void, BackendError> upload_backup_info(const Connection& connection,
                                              const BackupListInfo& info) {
  auto name = GameName::parse(info.name);
  // The name becomes part of the remote path, so it is parsed before anything is sent.
  if (!name) return std::unexpected(BackendError::Unexpected{name.error()});
  auto text = write_backup_list_info(info);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  auto written = write_remote_file(connection, remote_catalogue_path(*name), *text);
  if (!written) return std::unexpected(BackendError::CloudError{written.error()});
  return {};
}

Result<void, ConfigError> set_config_synced(const Config& config) {
  {
    // The inner block releases the configuration lock before mirror_config goes to the network.
    // When saving fails, nothing is uploaded.
    auto lock = lock_config();
    auto saved = set_config(config);
    if (!saved) return saved;
  }
  return mirror_config(config);
}

Result<void, ConfigError> mirror_config(const Config& saved) {
  const CloudSettings& cloud = saved.settings.cloud_settings;
  if (!cloud.always_sync) return {};
  auto connection = get_op(cloud.backend);
  if (!connection) return std::unexpected(ConfigError::BackendError{connection.error()});
  // `saved` supplies only the switch and the backend; its contents are not what is passed to the
  // upload.
  auto uploaded = upload_config_in_turn(*connection);
  if (!uploaded) return std::unexpected(ConfigError::BackendError{uploaded.error()});
  return {};
}

Result<void, BackupError> add_game_synced(const Game& game) {
  // Taken before the local change and held until return. Taken later, two changes of one game
  // could be made here as A, B and mirrored as B, A, which would leave A's older catalogue on the
  // server. The other operations on a game below rely on the same order.
  auto turn = take_mirror_turn(game.name);
  auto added = create_game_backup(game);
  if (!added) return std::unexpected(added.error());
  return mirror_added_game(*added);
}

Result<void, BackupError> backup_save_synced(const Game& game, const std::string& describe,
                                             Progress& progress, FailedStage* failed_at) {
  FailedStage ignored;
  FailedStage& stage = failed_at != nullptr ? *failed_at : ignored;
  stage = FailedStage::Local;
  auto turn = take_mirror_turn(game.name);
  auto made = backup_save(game, describe, progress);
  if (!made) return std::unexpected(made.error());
  stage = FailedStage::Mirror;
  return mirror_new_backup(*made, progress);
}

Result<AutoBackupResult, BackupError> auto_backup_save_synced(const Game& game,
                                                              const std::string& describe,
                                                              UnchangedSaves unchanged,
                                                              Progress& progress) {
  auto turn = take_mirror_turn(game.name);
  auto change = auto_backup_save(game, describe, unchanged, progress);
  if (!change) return std::unexpected(change.error());
  // With no new archive, neither removals nor a retention failure are looked at.
  if (!change->made) return AutoBackupResult::Unchanged;
  auto mirrored = mirror_new_backup(*change->made, progress);
  if (!mirrored) return std::unexpected(mirrored.error());
  // Each removal carries its own catalogue and is mirrored on its own: with always-sync on, one
  // backup made and two removed upload the catalogue three times. The first failure ends the loop,
  // so later removals do not reach the server in this call.
  for (const BackupChange& removed : change->removed) {
    auto followed = mirror_deleted_backup(removed);
    if (!followed) return std::unexpected(followed.error());
  }
  // Reported last, so that the new backup and the removals that did succeed are mirrored first.
  if (change->retention_failure) return std::unexpected(std::move(*change->retention_failure));
  return AutoBackupResult::Made;
}

Result<void, BackupError> backup_all_synced(Progress& progress) {
  // Takes no turn itself, since backup_save_synced takes one for each game and a second lock by
  // the same thread would deadlock. Each turn ends with its game's backup, so other operations on
  // that game can run while the rest are backed up.
  return backup_all(progress, [&progress](const Game& game, const std::string& describe) {
    return backup_save_synced(game, describe, progress);
  });
}

Result<void, BackupError> delete_backup_synced(const Game& game, const std::string& date) {
  auto turn = take_mirror_turn(game.name);
  auto deleted = delete_backup(game, date);
  // A failed local deletion returns before the mirror, so the server keeps its copy too.
  if (!deleted) return std::unexpected(deleted.error());
  return mirror_deleted_backup(*deleted);
}

Result<void, BackupError> delete_game_synced(const Game& game) {
  // The turn is found by name and outlives the game, so adding a game of the same name waits until
  // the remote folder's removal has ended.
  auto turn = take_mirror_turn(game.name);
  auto deleted = delete_game(game);
  if (!deleted) return std::unexpected(deleted.error());
  return mirror_deleted_game(*deleted);
}

}  // namespace quillfen
