// Playing a game through Quillfen: its launch file is started watched (watched_launch.hpp) and,
// once the last of its processes has ended, the game is backed up as an automatic backup with the
// description "Auto Backup on Exit", so the saves made while playing are never the ones lost;
// saves that equal the latest backup are not backed up again. What the game changed meanwhile is
// looked for and kept as the session's findings (save_finder.hpp).
//
// Each game being played is watched on a thread of its own. Several games may be played at once,
// but one game only once at a time. When Quillfen ends first, the games go on running and no
// backup is made for them.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/save_finder.hpp"
#include "core/shell.hpp"
#include "core/watched_launch.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"

namespace quillfen {

// How a play session ended: its backup's outcome (an error text when it failed).
using PlayEnded = std::function<void(const std::string& game, const Result<void, std::string>&)>;

class PlaySessions {
 public:
  // `shell` takes the notifications of the backups made on exit.
  explicit PlaySessions(Shell& shell);
  // Stops watching: the games keep running, and no backup is made for them.
  ~PlaySessions();
  PlaySessions(const PlaySessions&) = delete;
  PlaySessions& operator=(const PlaySessions&) = delete;

  // Starts the launch file of `game` watched, and answers once it runs; `ended` is called from
  // the session's thread after the backup made when the game has ended. Fails with the text of a
  // launch that cannot start, "GAME is already running" for a game being played, and "GAME has no
  // launch file" without one. Nothing is backed up after a failed start.
  Result<void, std::string> play(const Game& game, PlayEnded ended);

  // The games being played, with when each was started.
  std::map<std::string, std::chrono::system_clock::time_point> playing() const;

 private:
  struct Session {
    std::thread thread;
    bool done = false;
  };

  void watch(Session& session, std::string name, WatchedLaunch launch, PlayEnded ended,
             std::unique_ptr<SaveWatch> saves);
  Result<void, std::string> backup_on_exit(const std::string& name);

  Shell& shell_;
  OwnedFd stop_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::system_clock::time_point> playing_;
  // Every session's thread, joined once done (at the next start) or at the end.
  std::list<Session> sessions_;
};

}  // namespace quillfen
