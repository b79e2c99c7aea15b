// Finding where a game saves by watching what it writes: the files under the places a game
// may save to are listed before it starts and after it has ended, and the folders where files
// were created or changed meanwhile are its likely save folders.
//
// The places are the game's Wine prefix user folders and install folder (found from its launch
// file, or from the launchers' libraries for a launcher address), $XDG_DATA_HOME,
// $XDG_CONFIG_HOME and ~/Documents. The launchers' own folders and Quillfen's data folder are
// not walked; shader caches, logs, crash dumps and temporary folders are left out of the
// findings. Links are never followed. The walk reads names and stat results only, never a file.
//
// The findings of each game's last watched session live in "./Quillfen.findings.json"
// (owner-only, replaced crash-safely). They are only a suggestion, so a file that cannot be read
// counts as no findings and is replaced by the next session's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/game_library.hpp"
#include "util/errors.hpp"

namespace quillfen {

inline constexpr std::string_view kFindingsPath = "./Quillfen.findings.json";

// What is remembered of a file between the two walks.
struct FileMark {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

// The regular files under some folders, by path.
using Snapshot = std::unordered_map<std::string, FileMark>;

// Where to look and what to leave alone.
struct WatchPlaces {
  // Folders walked, each once; a root inside another is walked as its own.
  std::vector<std::filesystem::path> roots;
  // Roots where a file directly inside counts (a game saving beside its program); in the others
  // only files in a subfolder do, so a whole data folder is never suggested.
  std::vector<std::filesystem::path> own_roots;
  // Folders never entered, unless one is itself a root.
  std::vector<std::filesystem::path> skipped;
};

// The places for `game` in the home of `home`; `data_folders` (Quillfen's own, and the backup
// tree) are skipped.
WatchPlaces watch_places(const Game& game, const HomePlaces& home,
                         const std::vector<std::filesystem::path>& data_folders);

// Lists the regular files under `places.roots`. Stops early, answering what it has, once `stop`
// is set. Unreadable folders are passed over.
Snapshot take_snapshot(const WatchPlaces& places, const std::atomic<bool>& stop);

// A folder where files changed, and how many.
struct ChangedFolder {
  std::string path;
  std::uint64_t files = 0;
  bool operator==(const ChangedFolder&) const = default;
};

// The folders of the files in `after` that are new, differ from `before`, or were modified at
// or after `since`, each group of files below one folder of a root taken to its deepest common
// folder; noise left out; most files first, at most 20.
std::vector<ChangedFolder> changed_folders(const WatchPlaces& places, const Snapshot& before,
                                           const Snapshot& after,
                                           std::chrono::system_clock::time_point since);

// One session's findings for a game.
struct SessionFindings {
  std::int64_t ended = 0;  // seconds since 1970
  std::vector<ChangedFolder> folders;
};

// Records `findings` as the last of `game`, keeping the other games'. Serialised with other
// threads and processes on this data folder.
Result<void, IoError> store_findings(const std::string& game, const SessionFindings& findings);
// The last findings of `game`, or nothing.
std::optional<SessionFindings> load_findings(const std::string& game);

// A play session's watch: the first walk starts on a thread of its own at construction, so the
// launch never waits for it; finish() takes the second walk on the caller's thread and stores
// what changed. Files modified after the start count as changed even when the first walk saw
// them, so a game that writes while the first walk runs is not missed. Destroying an unfinished
// watch stops its walk.
class SaveWatch {
 public:
  explicit SaveWatch(const Game& game);
  ~SaveWatch();
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  // The folders changed since construction, also stored for the game.
  std::vector<ChangedFolder> finish();

 private:
  std::string game_;
  WatchPlaces places_;
  std::chrono::system_clock::time_point since_;
  std::atomic<bool> stop_{false};
  Snapshot before_;
  std::thread first_walk_;
};

}  // namespace quillfen
