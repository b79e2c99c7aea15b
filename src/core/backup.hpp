// The backup engine: each game's folder and catalogue under the configured backup path, and
// making, restoring, describing and deleting backups, for one game or for all.
//
// The layout of the backup tree is in places.hpp. Nothing is cached: every operation reads the
// configuration and the catalogue afresh.
//
// This module changes local files only. With always_sync on, the cloud copy follows a change in
// the cloud module (cloud_mirror.hpp), from the record the change answers, once its locks are
// released.
//
// Every operation may be called from several threads at once. Operations on one game run one
// after the other (a process-wide lock per game); a catalogue is always replaced whole, so a
// reader never sees half of one. Game names must be a single path component, and so must dates
// that name a backup; others are refused before anything is touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup_time.hpp"
#include "core/config.hpp"
#include "core/places.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"

namespace quillfen {

// One catalogue entry: the backup's key (local time "%Y-%m-%d_%H-%M-%S", also its archive's base
// name), the user's description and the archive's path as built when the backup was made.
struct Backup {
  std::string date;
  std::string describe;
  std::string path;

  bool operator==(const Backup&) const = default;
};

// A game's catalogue, oldest backup first: the latest backup is the last entry.
struct BackupListInfo {
  std::string name;
  std::vector<Backup> backups;

  bool operator==(const BackupListInfo&) const = default;
};

// What a change of one game's backups leaves for the cloud copy to follow.
struct BackupChange {
  // The configuration as the change loaded it (its always_sync and back end decide the rest).
  Config config;
  // The game's catalogue as the change wrote it.
  BackupListInfo catalogue;
  // The archive the change made or removed; empty when it touched none.
  std::filesystem::path archive;
};

// What deleting a game leaves for the cloud copy to follow.
struct GameDeletion {
  // The configuration as loaded before the deletion, and as saved without the game.
  Config config;
  Config saved;
  // The game's folder as it was named.
  std::filesystem::path folder;
};

// ---- Catalogue ---------------------------------------------------------------------------------

// The catalogue's written form: two-space pretty JSON, "name" then "backups".
nlohmann::ordered_json to_json(const BackupListInfo& info);
Result<std::string, JsonError> write_backup_list_info(const BackupListInfo& info);
// Reads a catalogue document: an object (or an array of the fields in order), for the catalogue
// and each entry; every field required once, unknown members skipped.
Result<BackupListInfo, JsonError> parse_backup_list_info(std::string_view text);

// The game's catalogue. IoError when it cannot be read (also when missing), DeserializeError when
// it is malformed, a converted ConfigError when the configuration cannot be read.
Result<BackupListInfo, BackupError> get_backup_list_info(const Game& game);

// Replaces the game's catalogue with `info`, creating the game's folder when missing.
Result<void, BackupError> set_backup_list_info(const Game& game, const BackupListInfo& info);

// Adds `game` to the configuration, or replaces the configured game of the same name in place,
// after creating its folder and catalogue. A folder without a catalogue (an add or a transfer cut
// short) gets a fresh one listing the complete archives already there. The configuration is
// untouched when the folder step fails (an unreadable catalogue is never replaced). Answers the
// saved configuration and the catalogue.
Result<BackupChange, BackupError> create_game_backup(const Game& game);

// ---- Backups and restores ----------------------------------------------------------------------
//
// Each takes an optional Progress that follows the game worked on and its steps: "packing" (its
// files and bytes). A restore reports "safety_backup" like packing, then "restoring" (the archive's
// files and bytes as they are unpacked). The caller sends the last event.

// Packs the game's saves into `backup_path`/name/date.zip and appends an entry to its catalogue,
// and answers the new catalogue and archive. A failed packing removes the archive (NotExists
// lists the missing saves), and so does a failed catalogue step. A second backup of the game
// within the same second waits for the next second, so dates stay unique.
Result<BackupChange, BackupError> backup_save(const Game& game, const std::string& describe,
                                              Progress& progress = Progress::none());

// Writes the archive of `date` back over the game's save locations. With
// `extra_backup_when_apply` on, first packs the live saves into extra_backup/ and keeps that
// folder to at most four safety archives after the first five. BackupNotExist for a date that is
// not a single path component.
Result<void, BackupError> apply_backup(const Game& game, const std::string& date,
                                       Progress& progress = Progress::none());

// When the game's backup of `date` was made, as its archive here tells (see backup_instant);
// nullopt when it cannot tell.
std::optional<BackupInstant> instant_of_backup(const Game& game, const std::string& date);

// Whether the game's saves equal its latest backup, file for file by content (see
// saves_equal_archive); false when it has none. Writes nothing. Errors as get_backup_list_info,
// and BackupFileError when the archive or a save cannot be read.
Result<bool, BackupError> saves_unchanged(const Game& game);

// Restores the latest catalogue entry of every configured game, in list order; stops at the first
// failure (NoBackupAvailable for a game without backups).
Result<void, BackupError> apply_all(Progress& progress = Progress::none());

// Backs up every configured game in list order with the description "Backup all"; stops at the
// first failure. Each game goes through `back_up` when given (which then reports to its own
// progress), else through backup_save with `progress`.
using BackUpOne =
    std::function<Result<void, BackupError>(const Game& game, const std::string& describe)>;
Result<void, BackupError> backup_all(Progress& progress = Progress::none(),
                                     const BackUpOne& back_up = nullptr);

// ---- Working on a game's folder directly ------------------------------------------------------

// Takes the lock of the game `name`, which every operation above holds while it reads and
// rewrites that game's catalogue or folder; it holds across the processes working on the same
// data folder. Not re-entrant: a holder calls none of the operations above for that game, only
// the functions below.
FolderLock lock_game(const GameName& name);

// The catalogue of the game `name` below `config`'s backup path (IoError when missing), and its
// replacement, creating the folder when missing. The caller holds the game's lock.
Result<BackupListInfo, BackupError> read_game_catalogue(const Config& config, const GameName& name);
Result<void, BackupError> write_game_catalogue(const Config& config, const GameName& name,
                                               const BackupListInfo& info);

// ---- Housekeeping ------------------------------------------------------------------------------

// Replaces the description of the first entry of `date`; BackupNotExist when there is none.
Result<void, BackupError> set_backup_describe(const Game& game, const std::string& date,
                                              const std::string& describe);

// ---- Automatic backups and retention -----------------------------------------------------------

// What an automatic backup changed: the backup (nothing when it was skipped), each backup
// retention removed after it (oldest first), and why retention stopped early, if it did (the
// backup itself stands).
struct AutoBackupChange {
  std::optional<BackupChange> made;
  std::vector<BackupChange> removed;
  std::optional<BackupError> retention_failure;
};

// When an automatic backup of saves equal to the game's latest backup is skipped: as this
// machine's settings say (the timer, the tray), or always (a game that has just ended).
enum class UnchangedSaves { SkipAsSettingsSay, Skip };

// Makes an automatic backup as backup_save does, unless `unchanged` (or the settings it defers
// to) skips unchanged saves and the game's saves equal its latest backup (saves_unchanged): then
// nothing is made or removed. After a backup, under the same lock and when the settings keep at
// most N automatic backups per game, removes the game's oldest automatic backups beyond N (see
// is_automatic_description), never one kept for good nor a date that also holds a backup made by
// hand. Each goes as delete_backup removes one, catalogue first; an archive that cannot be removed
// is listed again, so the next automatic backup tries again.
Result<AutoBackupChange, BackupError> auto_backup_save(
    const Game& game, const std::string& describe,
    UnchangedSaves unchanged = UnchangedSaves::SkipAsSettingsSay,
    Progress& progress = Progress::none());

// The dates retention removes from `info` to keep `keep` automatic backups, oldest first.
std::vector<std::string> expired_backups(const BackupListInfo& info, std::uint32_t keep,
                                         const std::set<std::string>& kept);

// Removes every entry of `date` from the catalogue, then its archive (IoError, and nothing
// changed, when the archive is already gone); answers the shortened catalogue and the archive.
Result<BackupChange, BackupError> delete_backup(const Game& game, const std::string& date);

// Removes the game's folder with everything in it, then every configured game of that name. A
// game whose folder is already gone is only unlisted; IoError when something other than a folder
// carries its name.
// The folder is first renamed aside, so a kill at any moment leaves the game whole or gone: the
// next operation on the game, or the next start, renames back a game still configured and removes
// one that is not. When the configuration cannot be saved, the folder is put back.
Result<GameDeletion, BackupError> delete_game(const Game& game);

// ---- Leftovers of earlier runs ----------------------------------------------------------------

// Tidies what a killed run left behind: settles a restore it left half-moved (see
// finish_interrupted_restore), finishes or undoes each game deletion it left half done
// (see delete_game), and removes the temporary siblings (see file_io.hpp) last written before
// `started` from the data folder (the working directory), the backup tree, each game folder and
// its safety folder; those of operations still running are newer and stay. Failures are reported
// on standard error only. Safe to call beside any other operation of this process.
void clean_up_after_earlier_runs(std::chrono::system_clock::time_point started);

// Opens the game's folder in the file browser: true when the opener succeeded, false otherwise.
Result<bool, ConfigError> open_backup_folder(const Game& game);

}  // namespace quillfen
