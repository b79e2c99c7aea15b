// The cloud copy of the configuration and the backups: the connection check and the whole-set
// transfers, built on the storage client (webdav/storage.hpp), the configuration and the backup
// engine.
//
// Remote layout below the root folder "/quillfen/": "Quillfen.config.json", and per game
// "./save_data/<name>/Backups.json" and "./save_data/<name>/<date>.zip". The whole-set transfers
// keep that layout whatever `backup_path` is, but read and write the local files below the
// configured `backup_path`.
//
// The two-way synchronisation merges the local set and the cloud copy instead: the union of the
// games, and per game a three-way merge of the two catalogues against the base this machine keeps
// in "./Quillfen.sync.json" beside the configuration (what both sides held after its last
// successful synchronisation with that server, and when that was).
//
// Every function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/sync_merge.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

// Tests the connection built from `backend` by listing the root folder: success when the
// listing works or the root folder does not exist yet. Fails with the get_op error, or with a
// CloudError for any other answer (unreachable server, 401, 403, ...). Changes nothing.
Result<void, BackendError> check_backend(const Backend& backend);

// Uploads the configuration, then for each configured game in order the archive of every entry
// in catalogue order (printing "uploading <path>" for each) and after them the catalogue, so the
// server's catalogue never lists an archive it lacks. Stops at the first failure; what was
// written stays written. A game name or date that is not a single path component fails with
// Unexpected before its files are touched.
// Progress: "uploading" with no game for the configuration, then per game "uploading" with its
// archives and their local sizes as totals.
Result<void, BackendError> upload_all(const Connection& connection, Progress* progress = nullptr);

// Downloads the configuration and every game's catalogue, and checks them all before anything
// local changes: every game name, catalogue name and date must be a single path component, and no
// text of the configuration that becomes a path may hold NUL. Then stores the configuration with
// set_config, and for each of its games in order every listed archive (printing
// "downloading <path>" for each) and after them the catalogue (below `backup_path`), so a cut
// download leaves each catalogue listing only archives that are there. An archive is received
// without any lock held, checked (the size the server announced, a complete ZIP whose entries
// pass their CRC-32) and only then put in place under the game's lock; one that fails replaces
// nothing and the download fails naming it. Stops at the first failure, with what was stored
// until then left in place.
// Progress: "reading" with no game for the configuration, then "reading" for each game's
// catalogue, then per game "downloading" with its archives as the file total and their sizes as
// the server lists them as the byte total (null when it gives none); bytes are counted as they
// arrive.
Result<void, BackendError> download_all(const Connection& connection, Progress* progress = nullptr);

// ---- Two-way synchronisation -------------------------------------------------------------------

// This machine's record of its synchronisations: the server it last synchronised with (address
// without user information, and user name), the time of its last successful synchronisation, and
// per game the base of the next merge.
inline constexpr std::string_view kSyncStatePath = "./Quillfen.sync.json";

// What a successful synchronisation did that the user should hear of.
struct SyncReport {
  struct Conflict {
    std::string game;
    DescribeConflict conflict;
  };
  struct Moved {
    std::string game;
    MovedBackup moved;
  };
  std::vector<Conflict> conflicts;
  std::vector<Moved> moved;
};

// Merges the local set and the cloud copy. Games: the union by name; a game on both sides keeps
// its local definition, one only in the cloud is added locally, one only here is added to the
// cloud's configuration; the local settings stay. Backups: the three-way merge of sync_merge.hpp
// per game, archives written before the catalogue that lists them and removed after it, on both
// sides; configurations last. A backup is its date and its archive's bytes: the base records the
// size and SHA-256 of each archive, so a date re-used for another backup keeps both. No network
// transfer happens under a game's lock: the archives this side lacks are fetched beside their
// destinations first, then the lock is taken only to check that the local catalogue did not
// change meanwhile (else the game's part starts again) and to put them in place. Archives a cut
// synchronisation of this machine left unlisted on the server are removed by the next one. Every
// name and date read from the server is checked before anything is written. A failure leaves both
// sides consistent (each catalogue lists only archives that are there) and a rerun completes the
// merge. One synchronisation per server (address and user) runs at a time in the process.
// Progress: "reading" with the games as the file total while the server's catalogues are
// checked; per game "reading" while it merges, then "downloading" and "uploading" for the
// archives moved to each side (their count and sizes as the totals, bytes counted as they move);
// "reading" with no game for the configurations.
Result<SyncReport, BackendError> sync_all(const Connection& connection,
                                          Progress* progress = nullptr);

// How many backups each side holds that the other lacks, by game name and date, over the games
// of the local and of the remote configuration: what the overwriting download (only_local) or
// upload (only_remote) would drop from the catalogues. Reads only.
struct BackupCounts {
  std::size_t only_local = 0;
  std::size_t only_remote = 0;
};
Result<BackupCounts, BackendError> compare_all(const Connection& connection);

// When the last synchronisation succeeded; nullopt when none did (or the record is unreadable).
std::optional<std::time_t> last_sync_time();

}  // namespace quillfen
