// The always-sync mirror: the operations that change the configuration or a game's backups, each
// followed, when `always_sync` is on, by the matching change of the cloud copy.
//
// Each runs the local change first (config.hpp, backup.hpp) and mirrors it only once that change
// is committed and its locks are released, so a slow or stalled server never holds the
// configuration lock or a game's lock: other edits, backups and restores go on meanwhile. What
// reaches the server, in order, and how a failure is reported stays as it was when the mirroring
// ran inside the local change: a cloud failure after a complete local change is the operation's
// failure, with the local change kept. An archive reaches the server before the catalogue that
// lists it, and leaves it after the catalogue that no longer does.
//
// Mirrors of one game run one after the other, in the order of their local changes (each takes
// the game's mirror turn before its local change); uploads of the configuration run one at a
// time and each sends the file as it stands then, so the last one sent is the newest. Neither
// waits on a lock that local work takes.
//
// Every function may be called from several threads at once. Callers hold no game or
// configuration lock. Lock order: the quick-backup state, then a game's mirror turn, then the
// game's lock and the configuration lock (both released before the mirror's network requests).
#pragma once

#include <string>

#include "core/backup.hpp"
#include "core/config.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"

namespace quillfen {

// Stores the catalogue `info` as "./save_data/<name>/Backups.json".
Result<void, BackendError> upload_backup_info(const Connection& connection,
                                              const BackupListInfo& info);

// Writes `config` to the file under the configuration lock (see config.hpp set_config), then,
// with always_sync on in `config`, uploads it. A failed upload is ConfigError::BackendError
// although the file stays written.
Result<void, ConfigError> set_config_synced(const Config& config);

// With always_sync on in `saved`, the configuration just saved as `saved`, uploads the file as it
// stands now. ConfigError::BackendError when the connection cannot be built or the upload fails.
Result<void, ConfigError> mirror_config(const Config& saved);

// create_game_backup, then with always_sync on the game's catalogue and the configuration.
Result<void, BackupError> add_game_synced(const Game& game);

// Where a synced change failed: in the local change (nothing was committed), or in its mirror,
// after the local change was committed and kept, so only the cloud copy is behind.
enum class FailedStage { Local, Mirror };

// backup_save, then with always_sync on the new archive (progress "uploading", its bytes) and the
// catalogue that lists it. An archive that fails check_archive is sent neither: the failure is
// its BackupFileError, the local backup stays. On failure, `failed_at` (when given) says whether
// the backup was made here.
Result<void, BackupError> backup_save_synced(const Game& game, const std::string& describe,
                                             Progress& progress = Progress::none(),
                                             FailedStage* failed_at = nullptr);

// Whether an automatic backup made an archive or found the saves unchanged and skipped it.
enum class AutoBackupResult { Made, Unchanged };

// auto_backup_save, followed as backup_save_synced follows a backup, then each removal as
// delete_backup_synced follows one. A retention failure is the answer once all that is done.
Result<AutoBackupResult, BackupError> auto_backup_save_synced(
    const Game& game, const std::string& describe,
    UnchangedSaves unchanged = UnchangedSaves::SkipAsSettingsSay,
    Progress& progress = Progress::none());

// backup_all, each game's backup followed as backup_save_synced follows it.
Result<void, BackupError> backup_all_synced(Progress& progress = Progress::none());

// delete_backup, then with always_sync on the shortened catalogue and the deletion of the remote
// archive.
Result<void, BackupError> delete_backup_synced(const Game& game, const std::string& date);

// delete_game, then with always_sync on the configuration, the removal of the game's remote
// folder (printing the local folder's path in double quotes) and the configuration once more.
Result<void, BackupError> delete_game_synced(const Game& game);

}  // namespace quillfen
