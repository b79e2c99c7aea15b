// A play session on disk while its game runs, in "./plays/": the game, when it started, and the
// two processes it depends on, the one watching (ours) and the game's watcher. A session whose
// watching process was killed (kill -9, a crash, a logout), or whose window was closed while the
// game ran, leaves its record behind; the next start of any Quillfen process finds it and, once
// the game has ended, makes the exit backup that was missed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.hpp"

namespace quillfen {

inline constexpr std::string_view kPlayRecordsFolder = "./plays";

// A process as it is known while it runs: its id and when it started (in clock ticks since the
// system started), so that a later process given the same id is not taken for it.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t started = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the running process `pid`; nothing when there is none.
std::optional<ProcessIdentity> identity_of(pid_t pid);
// Whether the process `identity` names still runs.
bool still_runs(const ProcessIdentity& identity);

struct PlayRecord {
  std::string game;
  std::chrono::system_clock::time_point started;
  ProcessIdentity owner;
  ProcessIdentity watcher;
};

// Writes the record of a session this process watches, the game's watcher being `watcher`; the
// file's path. Removed by forget_play once its exit backup is made.
Result<std::filesystem::path, IoError> record_play_session(
    const std::string& game, std::chrono::system_clock::time_point started, pid_t watcher);
void forget_play(const std::filesystem::path& record);

// The records left behind whose owner no longer runs and whose game has ended, each claimed by
// this process (no other process settles them too): its record and the claimed file, which the
// caller forgets once it has made the backup.
struct MissedPlay {
  PlayRecord record;
  std::filesystem::path file;
};
std::vector<MissedPlay> claim_missed_plays();

}  // namespace quillfen
