// Where everything lives: the names that become folders and files, and every path the program
// builds from them, on this machine and on the server.
//
// Local layout: `backup_path`/<name>/Backups.json is a game's catalogue, `backup_path`/<name>/
// <date>.zip one archive per entry and `backup_path`/<name>/extra_backup/ the safety archives made
// before restores. Remote layout: "./save_data/<name>/Backups.json" and
// "./save_data/<name>/<date>.zip". Restores unpack into the scratch folder "./tmp" of the data
// folder (the working directory).
//
// A game name or a backup date reaches a path only as a GameName or a BackupDate, which can only
// be made through the check that the text is one path component: a name from the configuration,
// a command or a server can never climb out of its folder or name another one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.hpp"
#include "util/errors.hpp"

namespace quillfen {

// A game's name as the name of its folder: not empty, not "." or "..", without "/", "\" or NUL.
class GameName {
 public:
  // The name `text`; Unexpected naming it when it is not a single path component.
  static Result<GameName, GenericError> parse(std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const GameName&) const = default;
  auto operator<=>(const GameName&) const = default;

 private:
  explicit GameName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A backup's date as the base name of its archive, under the same rule as a game name. The date
// need not have the form of one this program makes: a catalogue may hold any text as a date.
class BackupDate {
 public:
  static Result<BackupDate, GenericError> parse(std::string_view text);
  // The date of a backup made at `when`: its local time as "%Y-%m-%d_%H-%M-%S".
  static BackupDate at(std::chrono::system_clock::time_point when);

  const std::string& text() const { return text_; }
  bool operator==(const BackupDate&) const = default;
  auto operator<=>(const BackupDate&) const = default;

 private:
  explicit BackupDate(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whether `text` has the form of the dates backups get, "%Y-%m-%d_%H-%M-%S".
bool is_backup_date(std::string_view text);

// ---- This machine ------------------------------------------------------------------------------

// The backup tree: the configured backup path, which holds every game's folder.
std::filesystem::path backup_tree(const Config& config);

// The game's folder in the backup tree.
std::filesystem::path game_folder(const Config& config, const GameName& name);

// The game's catalogue, "Backups.json" in its folder.
std::filesystem::path catalogue_file(const Config& config, const GameName& name);

// The archive of `date` in the game folder `folder`.
std::filesystem::path archive_file(const std::filesystem::path& folder, const BackupDate& date);

// The date an archive file name stands for: its stem, when it ends in ".zip" and the stem is
// one path component; nothing otherwise.
std::optional<BackupDate> date_of_archive(std::string_view file_name);

// The folder of the safety archives in the game folder `folder`, and the safety archive made at
// `date` in it.
std::filesystem::path safety_folder(const std::filesystem::path& folder);
std::filesystem::path safety_archive_file(const std::filesystem::path& safety_folder,
                                          const BackupDate& date);
// The date a safety archive's file name holds; nothing for a name of another form.
std::optional<BackupDate> date_of_safety_archive(std::string_view file_name);

// The folders a game deletion passes through (see backup.hpp), and the place of the game `name`
// in the first. Their names hold a backslash, which no game name may, so they are never taken for
// a game's folder.
std::filesystem::path deleting_folder(const Config& config);
std::filesystem::path removing_folder(const Config& config);
std::filesystem::path set_aside_folder(const Config& config, const GameName& name);

// The scratch folder every restore unpacks into, relative to the working directory.
inline constexpr std::string_view kScratchFolder = "./tmp";

// Where a restore records its moves while it makes them, relative to the working directory (the
// data folder): present only while a restore moves saves, or after one was killed doing so.
inline constexpr std::string_view kRestoreRecordPath = "./Quillfen.restore.json";

// Where the records of packed archives are kept (see archive/pack_record.hpp), relative to the
// working directory (the data folder), outside the backup tree: a cache that may be deleted.
inline constexpr std::string_view kPackRecordsFolder = "./cache/archives";

// The lock files that make a game's lock and the scratch folder's lock hold across processes, in
// the locks folder (config.hpp). A game's file is named by a hash of its name, which may be too
// long to carry a prefix.
std::filesystem::path game_lock_file(const GameName& name);
std::filesystem::path scratch_lock_file();

// ---- The server --------------------------------------------------------------------------------

std::string remote_game_folder(const GameName& name);
std::string remote_catalogue_path(const GameName& name);
std::string remote_archive_path(const GameName& name, const BackupDate& date);
// Where an archive of `date` waits on the server until it is moved to its own name: beside it,
// named with `tag` (letters and digits) so that two uploads of different bytes never share it.
// It never parses as an archive name.
std::string remote_staging_path(const GameName& name, const BackupDate& date, std::string_view tag);
// The date and tag of a staging file's name; nothing for any other name.
std::optional<std::pair<BackupDate, std::string>> staging_of(std::string_view file_name);

}  // namespace quillfen
