// This machine's own settings, beside the configuration in "./Quillfen.local.json": how many
// automatic backups each game keeps, whether unchanged saves are backed up automatically again,
// whether a game started from the window is backed up when it ends and synchronised around play,
// the backups kept for good, and the time played. They live in a file of their
// own because the configuration and the catalogues are read and written by other machines and older
// versions, which would drop a member they do not know; none of this travels to the server.
//
// Reading is strict, as for the configuration (line and column in errors). A missing file means
// the defaults, which change nothing; so does a damaged one, reported once, and never rewritten
// without first being kept under another name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/places.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace quillfen {

inline constexpr std::string_view kLocalSettingsPath = "./Quillfen.local.json";

// The descriptions of the backups the program makes by itself.
inline constexpr std::string_view kTimerBackupDescription = "Auto Backup Info";
inline constexpr std::string_view kQuickBackupDescription = "Quick Backup";
inline constexpr std::string_view kExitBackupDescription = "Auto Backup on Exit";

// The range of the number of automatic backups a game keeps.
inline constexpr std::uint32_t kMinKeptAutoBackups = 1;
inline constexpr std::uint32_t kMaxKeptAutoBackups = 999;

// A game's time played through Quillfen: when its last session ended, and all its sessions'
// length, in seconds (since 1970 for the first).
struct PlayTime {
  std::int64_t last_played = 0;
  std::int64_t total_seconds = 0;

  bool operator==(const PlayTime&) const = default;
};

struct LocalSettings {
  // At most this many automatic backups per game; none keeps them all.
  std::optional<std::uint32_t> auto_backup_keep;
  // Whether an automatic backup of saves equal to the game's latest backup is skipped.
  bool skip_unchanged_auto_backups = false;
  // Whether the management view starts a game watched, to back it up once it has ended.
  bool backup_on_exit = false;
  // Whether playing a game through Quillfen synchronises it with the server before and after.
  bool sync_around_play = false;
  // Per game name, the dates of the backups kept for good.
  std::map<std::string, std::set<std::string>> kept_backups;
  // Per game name, the time played through Quillfen.
  std::map<std::string, PlayTime> play_times;
  // The backup path (as configured) of the backup tree this machine made and marked; a tree
  // there without its mark has gone missing (see backup_tree.hpp).
  std::optional<std::string> backup_tree;

  bool operator==(const LocalSettings&) const = default;
};

// The written form (two-space pretty JSON) and strict reading: unknown members skipped, a count
// outside 1–999 refused.
Result<std::string, JsonError> write_local_settings(const LocalSettings& settings);
Result<LocalSettings, JsonError> parse_local_settings(std::string_view text);

// The settings, or the defaults when the file is missing or cannot be used (reported once on
// standard error).
LocalSettings load_local_settings();

// The one read-change-write of the file, serialised within this process: loads the settings,
// lets `change` edit them and writes them when it answers true. A damaged file is first kept as
// "Quillfen.local.json.damaged-<date>". Answers the settings as they now stand.
Result<LocalSettings, ConfigError> update_local_settings(
    const std::function<bool(LocalSettings&)>& change);

// The settings a command shows and saves, without the marks: {auto_backup_keep: number or null,
// skip_unchanged_auto_backups, backup_on_exit}.
nlohmann::ordered_json options_json(const LocalSettings& settings);
Result<void, JsonError> read_options(const JsonNode& node, LocalSettings& settings);

// Whether the program made the backup described `describe` by itself (timer, tray, and any later
// automatic kind): only those are ever removed by retention.
// Adds a session of `game` that ran from `started` to `ended` to its time played.
Result<void, ConfigError> record_play(const std::string& game,
                                      std::chrono::system_clock::time_point started,
                                      std::chrono::system_clock::time_point ended);

bool is_automatic_description(std::string_view describe);

}  // namespace quillfen
