// The two-way synchronisation of the local set and the cloud copy: the union of the games, and
// per game a three-way merge of the two catalogues against the base this machine keeps in
// "./Quillfen.sync.json" (sync_state.hpp): what both sides held after its last successful
// synchronisation with that server. Remote layout as in cloud.hpp.
//
// Every function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/remote_side.hpp"
#include "core/sync_merge.hpp"
#include "core/sync_state.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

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
  // A local archive that failed its check and was therefore not uploaded (nor listed on the
  // server); it stays here as it is.
  struct NotSent {
    std::string game;
    std::string date;
    std::string problem;
  };
  // A backup (`date` set) or a whole game (`date` empty) this synchronisation left as it was,
  // and why: a remote archive that is missing or damaged and that this machine cannot send
  // again, or a failure within that game's part. The rest went on; the next synchronisation
  // tries again.
  struct Skipped {
    std::string game;
    std::string date;
    std::string why;
  };
  // A game this machine lists that the base knows but the server's configuration no longer
  // lists: deleted on another machine. Removed from the local configuration (its folder left as
  // it is) when the server's catalogue of it lists every backup held here; otherwise `kept`: its
  // backups go to the server's catalogue and the game back into the server's configuration.
  struct DeletedElsewhere {
    std::string game;
    bool kept = false;
  };
  std::vector<Conflict> conflicts;
  std::vector<Moved> moved;
  std::vector<DeletedElsewhere> deleted_elsewhere;
  // Games deleted here whose catalogue on the server lists backups this machine never saw (made
  // elsewhere since its last synchronisation): they outweigh the deletion, and the game is
  // configured here again with all its backups.
  std::vector<std::string> back_after_deletion;
  std::vector<NotSent> not_sent;
  std::vector<Skipped> skipped;
  // The server offers no locks for some game's folder this synchronisation wrote, so another
  // machine's synchronisation at the same moment could undo this one's changes there, unless the
  // server keeps to conditional writes (which it does not say).
  bool unguarded = false;
};

// Merges the local set and the cloud copy. Games: the union by name; a game on both sides keeps
// its local definition, one only in the cloud is added locally, one only here is added to the
// cloud's configuration; the local settings stay. A game the base knows and one side no longer
// lists was deleted there: one deleted here leaves the cloud's configuration (its remote folder
// stays), one deleted elsewhere leaves this one as SyncReport::DeletedElsewhere tells. Backups: the
// three-way merge of sync_merge.hpp per game, archives written before the catalogue that lists them
// and removed after it, on both sides; configurations last. A backup is its date and its archive's
// bytes: the base records the size and SHA-256 of each archive, so a date re-used for another
// backup keeps both. No network transfer happens under a game's lock: the archives this side lacks
// are fetched beside their destinations first, then the lock is taken only to check that the local
// catalogue did not change meanwhile (else the game's part starts again) and to put them in place.
// Archives a cut synchronisation of this machine left unlisted on the server are removed by the
// next one. Every name and date read from the server is checked before anything is written. A
// failure leaves both sides consistent (each catalogue lists only archives that are there) and a
// rerun completes the merge. One synchronisation per server (address and user) runs at a time in
// the process. Progress: "reading" with the games as the file total while the server's catalogues
// are checked; per game "reading" while it merges, then "downloading" and "uploading" for the
// archives moved to each side (their count and sizes as the totals, bytes counted as they move);
// "reading" with no game for the configurations.
Result<SyncReport, BackendError> sync_all(const Connection& connection,
                                          Progress& progress = Progress::none());

// sync_all against `side`, whose server `endpoint` (without user information) and `username`
// name the base and the lock.
Result<SyncReport, BackendError> sync_with(CloudSide& side, const std::string& endpoint,
                                           const std::string& username,
                                           Progress& progress = Progress::none());

// How many backups each side holds that the other lacks, by game name and date, over the games
// of the local and of the remote configuration: what the overwriting download (only_local) or
// upload (only_remote) would drop from the catalogues. Reads only.
struct BackupCounts {
  std::size_t only_local = 0;
  std::size_t only_remote = 0;
};
Result<BackupCounts, BackendError> compare_all(const Connection& connection);

}  // namespace quillfen
