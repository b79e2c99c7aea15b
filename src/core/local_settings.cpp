/*
 * Reads and writes the settings file: text is parsed to JSON nodes, then strict readers fill a
 * LocalSettings, and the first error ends the read. Loading yields settings plus a state telling
 * an absent file from an unusable one; both carry the defaults, but only the unusable one is
 * reported and set aside before a write. Changes go through update_local_settings, which holds one
 * lock from load to replacement, and record_play is built on it. Plain loads take no lock.
 */
#include "core/local_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>

#include "util/file_io.hpp"

namespace quillfen {

namespace {

// An explicit null means no limit, so it is accepted and gives an empty optional. 0 and 1000 are
// refused with the node's position; 1 and 999 pass.
Result<std::optional<std::uint32_t>, JsonError> read_keep(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Null) return std::optional<std::uint32_t>();
  auto count = read_u64(node);
  if (!count) return std::unexpected(count.error());
  if (*count < kMinKeptAutoBackups || *count > kMaxKeptAutoBackups) {
    return std::unexpected(error_at(node, "invalid value: " + describe_node(node) +
                                              ", expected a number from 1 to 999 or null"));
  }
  // The range check above makes the narrowing lossless.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count));
}

// One game's marks: {"name": ..., "dates": [...]}.
Result<std::pair<std::string, std::set<std::string>>, JsonError> read_kept_game(
    const JsonNode& node) {
  std::string name;
  std::vector<std::string> dates;
  auto read_dates = [](const JsonNode& list) { return read_array<std::string>(list, read_string); };
  auto done = RecordReader(node, "KeptBackups")
                  .field("name", into(name, read_string))
                  .field("dates", into(dates, read_dates))
                  .finish();
  if (!done) return std::unexpected(done.error());
  // The set sorts the dates and drops repeats, so a date listed twice counts as one mark.
  return std::pair{std::move(name), std::set<std::string>(dates.begin(), dates.end())};
}

// The file holds a list of records rather than an object keyed by name, so a game can appear
// twice. Its dates are then united: entries with {a, b} and {b, c} give {a, b, c}.
Result<std::map<std::string, std::set<std::string>>, JsonError> read_kept(const JsonNode& node) {
  auto games = read_array<std::pair<std::string, std::set<std::string>>>(node, read_kept_game);
  if (!games) return std::unexpected(games.error());
  std::map<std::string, std::set<std::string>> kept;
  for (auto& [name, dates] : *games) kept[name].merge(dates);
  return kept;
}

// Reads an unsigned number and refuses what a signed 64-bit value cannot hold; without the check,
// 2^63 would turn negative in the cast.
Result<std::int64_t, JsonError> read_seconds(const JsonNode& node) {
  auto seconds = read_u64(node);
  if (!seconds) return std::unexpected(seconds.error());
  if (*seconds > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(error_at(node, "invalid value: " + describe_node(node)));
  }
  return static_cast<std::int64_t>(*seconds);
}

// One game's time: {"name": ..., "last_played": ..., "total_seconds": ...}.
Result<std::pair<std::string, PlayTime>, JsonError> read_play_time(const JsonNode& node) {
  std::string name;
  PlayTime time;
  auto done = RecordReader(node, "PlayTime")
                  .field("name", into(name, read_string))
                  .field("last_played", into(time.last_played, read_seconds))
                  .field("total_seconds", into(time.total_seconds, read_seconds))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return std::pair{std::move(name), time};
}

// Unlike the kept dates, repeated entries for one game are not combined: the map holds a single
// entry per name and the totals are not added up.
Result<std::map<std::string, PlayTime>, JsonError> read_play_times(const JsonNode& node) {
  auto games = read_array<std::pair<std::string, PlayTime>>(node, read_play_time);
  if (!games) return std::unexpected(games.error());
  return std::map<std::string, PlayTime>(games->begin(), games->end());
}

// Goes over the same node twice, first for the options and then for the rest. This works because
// each pass skips members it does not know.
Result<LocalSettings, JsonError> read_local_settings(const JsonNode& node) {
  LocalSettings settings;
  auto options = read_options(node, settings);
  if (!options) return std::unexpected(options.error());
  auto done = RecordReader(node, "LocalSettings")
                  .optional_field("kept_backups", into(settings.kept_backups, read_kept))
                  .optional_field("play_times", into(settings.play_times, read_play_times))
                  .optional_field("backup_tree", into(settings.backup_tree, read_string))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return settings;
}

// Serialises read-change-writes of the file, here and in other processes on this data folder.
FolderLock lock_local_settings() {
  // Static, so that all callers in this process contend for the same mutex; the folder covers
  // other processes.
  static std::mutex lock;
  return FolderLock(lock, std::filesystem::path(kLocksFolder) / "local-settings");
}

// Missing is only a file that does not exist. Damaged covers text that does not parse and also a
// file that exists but cannot be read.
enum class FileState { Missing, Usable, Damaged };

// The settings are the defaults unless the state is Usable, and the problem is filled in only for
// Damaged.
struct Loaded {
  LocalSettings settings;
  FileState state = FileState::Missing;
  std::string problem;
};

// Neither locks nor reports; both are left to the callers.
Loaded load() {
  const std::string path(kLocalSettingsPath);
  auto text = read_whole_file(path);
  if (!text) {
    // Any other read error, such as denied permission, must not count as Missing, or an update
    // would replace the file without keeping it.
    if (text.error().code == std::errc::no_such_file_or_directory) return {};
    return {{}, FileState::Damaged, text.error().display()};
  }
  auto settings = parse_local_settings(*text);
  if (!settings) return {{}, FileState::Damaged, settings.error().display()};
  return {std::move(*settings), FileState::Usable, {}};
}

// Reports a damaged file once per problem, not at every backup that reads it.
void report(const Loaded& loaded) {
  // Plain loads reach this without the settings lock, so the set needs a guard of its own.
  static std::mutex guard;
  static std::set<std::string> reported;
  if (loaded.state != FileState::Damaged) return;
  std::lock_guard held(guard);
  if (!reported.insert(loaded.problem).second) return;
  std::cerr << "ignoring " << kLocalSettingsPath << ", using the defaults: " << loaded.problem
            << std::endl;
}

// Gives the damaged file another name, so that writing the settings never loses what it held.
Result<void, IoError> keep_damaged_file() {
  const std::string path(kLocalSettingsPath);
  std::string kept = path + ".damaged-" + BackupDate::at(std::chrono::system_clock::now()).text();
  if (std::rename(path.c_str(), kept.c_str()) != 0) return std::unexpected(IoError::last(path));
  std::cerr << "kept the damaged " << kLocalSettingsPath << " as " << kept << std::endl;
  return {};
}

}  // namespace

// The member names must match those in read_options. An absent limit is written as null, which
// read_keep turns back into no limit.
nlohmann::ordered_json options_json(const LocalSettings& settings) {
  nlohmann::ordered_json out;
  out["auto_backup_keep"] = settings.auto_backup_keep
                                ? nlohmann::ordered_json(*settings.auto_backup_keep)
                                : nlohmann::ordered_json(nullptr);
  out["skip_unchanged_auto_backups"] = settings.skip_unchanged_auto_backups;
  out["backup_on_exit"] = settings.backup_on_exit;
  out["sync_around_play"] = settings.sync_around_play;
  return out;
}

Result<void, JsonError> read_options(const JsonNode& node, LocalSettings& settings) {
  return RecordReader(node, "LocalSettings")
      .optional_field("auto_backup_keep", into(settings.auto_backup_keep, read_keep))
      .optional_field("skip_unchanged_auto_backups",
                      into(settings.skip_unchanged_auto_backups, read_bool))
      .optional_field("backup_on_exit", into(settings.backup_on_exit, read_bool))
      .optional_field("sync_around_play", into(settings.sync_around_play, read_bool))
      .finish();
}

Result<std::string, JsonError> write_local_settings(const LocalSettings& settings) {
  nlohmann::ordered_json out = options_json(settings);
  out["kept_backups"] = nlohmann::ordered_json::array();
  for (const auto& [name, dates] : settings.kept_backups) {
    // A game whose last mark was removed leaves no record behind.
    if (dates.empty()) continue;
    out["kept_backups"].push_back({{"name", name}, {"dates", dates}});
  }
  out["play_times"] = nlohmann::ordered_json::array();
  for (const auto& [name, time] : settings.play_times) {
    out["play_times"].push_back(
        {{"name", name}, {"last_played", time.last_played}, {"total_seconds", time.total_seconds}});
  }
  // Left out when unset rather than written as null, since it is read back as a string.
  if (settings.backup_tree) out["backup_tree"] = *settings.backup_tree;
  return write_pretty_json(out);
}

Result<LocalSettings, JsonError> parse_local_settings(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(node.error());
  return read_local_settings(*node);
}

LocalSettings load_local_settings() {
  Loaded loaded = load();
  report(loaded);
  return std::move(loaded.settings);
}

// The lock spans load, change and write, so two concurrent updates cannot overwrite each other's
// edits. The callback runs under it and must not call this function or record_play.
Result<LocalSettings, ConfigError> update_local_settings(
    const std::function<bool(LocalSettings&)>& change) {
  auto lock = lock_local_settings();
  Loaded loaded = load();
  report(loaded);
  // Nothing is written and a damaged file stays in place. The settings are returned as the
  // callback left them, so it should answer false only if it changed nothing.
  if (!change(loaded.settings)) return std::move(loaded.settings);
  // Serialised before the damaged file is renamed, so a failure here leaves the disk untouched.
  auto text = write_local_settings(loaded.settings);
  if (!text) return std::unexpected(ConfigError::DeserializeError{text.error()});
  // If the damaged file cannot be kept, the update fails instead of overwriting it.
  if (loaded.state == FileState::Damaged) {
    if (auto kept = keep_damaged_file(); !kept) {
      return std::unexpected(ConfigError::IoError{kept.error()});
    }
  }
  auto written = replace_file_atomically(std::string(kLocalSettingsPath), *text, 0600);
  if (!written) return std::unexpected(ConfigError::IoError{written.error()});
  return std::move(loaded.settings);
}

Result<void, ConfigError> record_play(const std::string& game,
                                      std::chrono::system_clock::time_point started,
                                      std::chrono::system_clock::time_point ended) {
  using std::chrono::seconds;
  // Fractions are cut off: 90.7 seconds count as 90. The system clock can be set back during play,
  // making this negative; a session from 14:00 to 13:59 gives -60 and adds 0 below, while
  // last_played is still updated.
  auto played = std::chrono::duration_cast<seconds>(ended - started).count();
  auto saved = update_local_settings([&](LocalSettings& settings) {
    // A game's first session creates its entry here, starting from zero.
    PlayTime& time = settings.play_times[game];
    time.last_played = std::chrono::duration_cast<seconds>(ended.time_since_epoch()).count();
    time.total_seconds += std::max<std::int64_t>(played, 0);
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// Compares the whole text, so changing one of these constants would stop backups already made
// under the old text from counting as automatic.
bool is_automatic_description(std::string_view describe) {
  return describe == kTimerBackupDescription || describe == kQuickBackupDescription ||
         describe == kExitBackupDescription;
}

}  // namespace quillfen
