// Playing a game through Quillfen: its launch file is started watched (watched_launch.hpp) and,
// once the last of its processes has ended, the game is backed up as an automatic backup with the
// description "Auto Backup on Exit", so the saves made while playing are never the ones lost;
// saves that equal the latest backup are not backed up again. What the game changed meanwhile is
// looked for and kept as the session's findings (save_finder.hpp).
//
// With "sync around play" on and a WebDAV server stored, the game is synchronised with the server
// before it starts and after its exit backup. When the synchronisation brought a newer backup made
// elsewhere and the saves here still equal this machine's latest backup, that newer backup is
// restored before the game starts; when the saves here changed too, nothing is restored and the
// user is told. A server that cannot be reached is reported and never keeps the game from starting.
//
// Each game being played is watched on a thread of its own. Several games may be played at once,
// but one game only once at a time. When Quillfen ends first, the games go on running and no
// backup is made for them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "core/save_finder.hpp"
#include "core/shell.hpp"
#include "core/watched_launch.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"

namespace quillfen {

// What the synchronisation around play has to tell the user.
struct PlayNotice {
  enum class Kind {
    // `detail` is the failure: the game is played anyway.
    SyncFailed,
    // The newer backup `detail` from the server was restored before play.
    RestoredNewer,
    // The server holds the newer backup `detail`, but the saves here changed too: nothing was
    // restored.
    NewerElsewhere,
    // The newest backup `detail` was made at a time this machine's clock has not reached: one
    // of the machines' clocks is wrong, and which save is newer cannot be told. Nothing was
    // restored.
    NewestInTheFuture,
    // Restoring the newer backup failed with `detail`; the saves here are as they were.
    RestoreFailed,
    // The backup `detail` was described differently here and on the server; this machine's
    // description was kept.
    DescribeConflict,
  };
  Kind kind;
  std::string game;
  std::string detail;
};
using PlayTell = std::function<void(const PlayNotice&)>;

// Before `game` is played: when this machine's settings ask for it and a WebDAV server is stored,
// synchronises and restores a newer backup made elsewhere as the header says. Never fails; tells
// what happened.
void sync_before_play(const Game& game, const PlayTell& tell);

// After the exit backup of `game`: synchronises again when the settings ask for it.
void sync_after_play(const std::string& game, const PlayTell& tell);

// The backup made when `name` has ended, of the game as it is configured now (it may have been
// edited while it ran): an automatic backup "Auto Backup on Exit", skipped when the saves equal
// the latest backup. Also adds the session to the game's time played. The game is absent when it
// is no longer configured (the error then says so).
struct AfterPlay {
  std::optional<Game> game;
  Result<AutoBackupResult, BackupError> backup;
};
AfterPlay back_up_after_play(
    const std::string& name, std::chrono::system_clock::time_point started,
    std::chrono::system_clock::time_point ended = std::chrono::system_clock::now());

// Makes the exit backups that sessions left behind missed (see play_record.hpp), once their game
// has ended, and tells `missed` of each. Their time played counts until the last change of the
// game's saves (or not at all, without one), the best the end can be told afterwards.
void settle_missed_plays(const std::function<void(const std::string&, const AfterPlay&)>& missed);
// The same, each told in a notification of `shell` (the window, the bridge).
void settle_missed_plays(Shell& shell);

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
    // The session's record on disk (see play_record.hpp); empty when it could not be written.
    std::filesystem::path record;
  };

  void watch(Session& session, std::string name, WatchedLaunch launch, PlayEnded ended,
             std::unique_ptr<SaveWatch> saves);
  Result<void, std::string> backup_on_exit(const std::string& name,
                                           std::chrono::system_clock::time_point started);
  void notify(const PlayNotice& notice);

  Shell& shell_;
  OwnedFd stop_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::system_clock::time_point> playing_;
  // Every session's thread, joined once done (at the next start) or at the end.
  std::list<Session> sessions_;
};

}  // namespace quillfen
