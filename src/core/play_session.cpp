/*
 * Starts a game, waits for its end on a separate thread and makes the exit backup, synchronising
 * with the server before and after when this machine is set to do so. play() synchronises,
 * launches and hands the session to watch(), which backs up, drops the disk record and reports
 * through `ended`. Both share sessions_ and playing_ under mutex_, but synchronise and back up
 * without holding it. A session cut short by the program ending keeps its record, and
 * settle_missed_plays() makes that backup at a later start.
 */
#include "core/play_session.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <utility>

#include "core/app.hpp"
#include "core/backup_time.hpp"
#include "core/cloud_common.hpp"
#include "core/cloud_mirror.hpp"
#include "core/cloud_sync.hpp"
#include "core/local_settings.hpp"
#include "core/play_record.hpp"
#include "core/tray.hpp"
#include "core/watched_launch.hpp"

namespace quillfen {

// Close-on-exec keeps the descriptor out of the programs started from here, and non-blocking keeps
// the destructor's write from waiting.
PlaySessions::PlaySessions(Shell& shell)
    : shell_(shell), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// An eventfd stays readable until it is read, so one write can end the wait of every session,
// provided that no waiter reads it. The threads use this object and its mutex and must be joined
// before either goes. One already past its wait finishes its backup and synchronisation first, so
// destruction can take that long.
PlaySessions::~PlaySessions() {
  std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  for (Session& session : sessions_) session.thread.join();
}

Result<void, std::string> PlaySessions::play(const Game& game, PlayEnded ended) {
  if (!game.game_path || game.game_path->empty()) {
    return std::unexpected(game.name + " has no launch file");
  }
  {
    // An early refusal that spares the synchronisation. The lock is released while synchronising,
    // so another call for the same game can start it meanwhile; the test is therefore repeated
    // below.
    std::lock_guard lock(mutex_);
    if (playing_.contains(game.name)) return std::unexpected(game.name + " is already running");
  }
  sync_before_play(game, [this](const PlayNotice& notice) { notify(notice); });
  std::lock_guard lock(mutex_);
  // Joining under mutex_ cannot deadlock: watch() sets `done` as its last act under the same lock,
  // so a thread seen as done no longer needs it.
  std::erase_if(sessions_, [](Session& session) {
    if (session.done) session.thread.join();
    return session.done;
  });
  if (playing_.contains(game.name)) return std::unexpected(game.name + " is already running");
  // What the game changes is looked for from before it starts; the first walk runs beside it.
  auto saves = std::make_unique<SaveWatch>(game);
  auto launch = WatchedLaunch::start(*game.game_path);
  if (!launch) return std::unexpected(launch.error());
  // Entered only after the launch succeeded, so a failed start leaves no game marked as running.
  playing_[game.name] = std::chrono::system_clock::now();
  // The thread keeps a reference to this element, so sessions_ must be a container that does not
  // move its elements when others are added or erased.
  Session& session = sessions_.emplace_back();
  // Kept on disk until the exit backup is made: Quillfen ending first leaves it for the next.
  auto record = record_play_session(game.name, playing_[game.name], launch->watcher());
  // Without a record the session still runs and is backed up at its end; only the recovery by a
  // later start is lost.
  if (record) {
    session.record = std::move(*record);
  } else {
    std::cerr << "cannot record the session: " << record.error().display() << std::endl;
  }
  // watch() first takes mutex_, held here until return, so it cannot mark the session done before
  // session.thread is set.
  session.thread = std::thread(&PlaySessions::watch, this, std::ref(session), game.name,
                               std::move(*launch), std::move(ended), std::move(saves));
  return {};
}

std::map<std::string, std::chrono::system_clock::time_point> PlaySessions::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

void PlaySessions::watch(Session& session, std::string name, WatchedLaunch launch, PlayEnded ended,
                         std::unique_ptr<SaveWatch> saves) {
  std::chrono::system_clock::time_point started;
  {
    std::lock_guard lock(mutex_);
    started = playing_[name];
  }
  // Stopped: Quillfen is ending, and the game goes on without us.
  if (launch.wait(stop_.get())) {
    // The record goes only after the backup attempt: if the process is killed during it, the file
    // remains and a later start makes the backup. A failed backup drops it too, its error going to
    // `ended`.
    auto outcome = backup_on_exit(name, started);
    if (!session.record.empty()) forget_play(session.record);
    saves->finish();
    sync_after_play(name, [this](const PlayNotice& notice) { notify(notice); });
    // Called without mutex_, so the callback may ask playing(), which still lists this game.
    ended(name, outcome);
  }
  // Reached after a stop as well, where the record stays on disk.
  std::lock_guard lock(mutex_);
  playing_.erase(name);
  session.done = true;
}

Result<void, std::string> PlaySessions::backup_on_exit(
    const std::string& name, std::chrono::system_clock::time_point started) {
  AfterPlay after = back_up_after_play(name, started);
  // The game is empty when the configuration could not be loaded or no longer lists it; then the
  // error is returned without a notification from here.
  if (after.game) {
    auto config = get_config();
    bool prompt = config && config->settings.prompt_when_auto_backup;
    notify_auto_backup(shell_, *after.game, after.backup, prompt);
  }
  if (!after.backup) return std::unexpected(after.backup.error().display());
  return {};
}

// `detail` is an error text for SyncFailed and RestoreFailed, and a backup's date for the other
// kinds.
void PlaySessions::notify(const PlayNotice& notice) {
  const std::string game = quoted_form(notice.game);
  switch (notice.kind) {
    case PlayNotice::Kind::SyncFailed:
      shell_.notify(kProductName, "同步失败",
                    "游戏 " + game + " 未能与云端同步，游戏照常进行：" + notice.detail);
      break;
    case PlayNotice::Kind::RestoredNewer:
      shell_.notify(kProductName, "已恢复较新的存档",
                    "游戏 " + game + " 已恢复其他设备上较新的备份 " + notice.detail);
      break;
    case PlayNotice::Kind::NewerElsewhere:
      shell_.notify(kProductName, "其他设备有较新的存档",
                    "其他设备上有游戏 " + game + " 较新的备份 " + notice.detail +
                        "，但本机的存档也有改动，所以没有恢复");
      break;
    case PlayNotice::Kind::NewestInTheFuture:
      shell_.notify(kProductName, "没有恢复存档",
                    "游戏 " + game + " 最新的备份 " + notice.detail +
                        " 的时间晚于本机时钟，其中一台设备的时钟不准，所以没有恢复");
      break;
    case PlayNotice::Kind::RestoreFailed:
      shell_.notify(kProductName, "恢复失败",
                    "游戏 " + game + " 较新的备份未能恢复，本机存档保持原样：" + notice.detail);
      break;
    case PlayNotice::Kind::DescribeConflict:
      shell_.notify(kProductName, "同步冲突",
                    "游戏 " + game + " 的备份 " + notice.detail +
                        " 的描述在本机和云端都被修改，已保留本机的描述");
      break;
  }
}

// ---- Around play -------------------------------------------------------------------------------

namespace {

// The server this machine synchronises with around play, and its back end (whose secrets its
// messages must not show).
struct PlayServer {
  Connection connection;
  Backend backend;
};

// The server to synchronise `game` with; nothing when this machine does not synchronise around
// play, or when the server cannot be used (which is told).
std::optional<PlayServer> play_server(const std::string& game, const PlayTell& tell) {
  // Tested first, so a machine that does not synchronise around play hears nothing of
  // configuration or connection errors.
  if (!load_local_settings().sync_around_play) return std::nullopt;
  auto config = get_config();
  if (!config) {
    tell({PlayNotice::Kind::SyncFailed, game, config.error().display()});
    return std::nullopt;
  }
  const Backend& backend = config->settings.cloud_settings.backend;
  // Another kind of back end is no error, so it ends without a notice.
  if (!std::holds_alternative<Backend::WebDAV>(backend.value)) return std::nullopt;
  auto connection = get_op(backend);
  if (!connection) {
    tell({PlayNotice::Kind::SyncFailed, game, connection.error().display()});
    return std::nullopt;
  }
  return PlayServer{std::move(*connection), backend};
}

// The game's backups in creation order: the newest is the last.
std::vector<std::string> backup_dates(const Game& game) {
  // Stays empty when the list cannot be read, which callers cannot tell from a game without
  // backups.
  std::vector<std::string> dates;
  if (auto info = get_backup_list_info(game)) {
    for (const Backup& backup : info->backups) dates.push_back(backup.date);
  }
  return dates;
}

// Synchronises and tells what the synchronisation reported; false when it failed (told too).
bool sync_for_play(const std::string& game, const Connection& connection, const Backend& backend,
                   const PlayTell& tell) {
  auto report = sync_all(connection);
  if (!report) {
    tell({PlayNotice::Kind::SyncFailed, game, without_secrets(report.error().detail(), backend)});
    return false;
  }
  for (const auto& conflict : report->conflicts) {
    tell({PlayNotice::Kind::DescribeConflict, conflict.game, conflict.conflict.date});
  }
  // Other games may have failed without harm to this one; this one failing is the sync failing.
  for (const auto& skipped : report->skipped) {
    // Only an entry for this very game without a date counts as failure. When synchronising for
    // "A", a skipped "B", or a single dated backup of "A", still gives true.
    if (skipped.game != game || !skipped.date.empty()) continue;
    tell({PlayNotice::Kind::SyncFailed, game, without_secrets(skipped.why, backend)});
    return false;
  }
  return true;
}

}  // namespace

// Restores only when the synchronisation brought a newer backup and the local saves still match
// the one that was newest before. Starting from A, B: a list still ending in B changes nothing,
// while A, B, C applies C if the saves match B and only announces C if they differ. No outcome
// stops the launch, since play() gets no result from here.
void sync_before_play(const Game& game, const PlayTell& tell) {
  auto server = play_server(game.name, tell);
  if (!server) return;
  std::vector<std::string> dates = backup_dates(game);
  std::optional<std::string> before;
  if (!dates.empty()) before = dates.back();
  // Decided before the synchronisation can change what "latest" means.
  auto unchanged = before ? saves_unchanged(game) : Result<bool, BackupError>(false);
  if (!sync_for_play(game.name, server->connection, server->backend, tell)) return;
  dates = backup_dates(game);
  // An unset `before` equals no date, so the first backup to arrive for a game goes on to the
  // tests below.
  if (dates.empty() || dates.back() == before) return;
  // The backup that was newest here was deleted elsewhere: what is newest now is older.
  if (before && std::ranges::find(dates, *before) == dates.end()) return;
  const std::string& after = dates.back();
  // Comes before the comparison of saves, so a date ahead of this clock blocks the restore even
  // when they are unchanged. If no instant can be found for the backup, this test is passed over.
  if (auto made = instant_of_backup(game, after); made && is_in_the_future(*made)) {
    tell({PlayNotice::Kind::NewestInTheFuture, game.name, after});
    return;
  }
  // A comparison that failed counts as changed, so that saves in an unknown state are not
  // overwritten.
  if (!unchanged || !*unchanged) {
    tell({PlayNotice::Kind::NewerElsewhere, game.name, after});
    return;
  }
  auto restored = apply_backup(game, after);
  if (!restored) {
    tell({PlayNotice::Kind::RestoreFailed, game.name, restored.error().display()});
    return;
  }
  tell({PlayNotice::Kind::RestoredNewer, game.name, after});
}

void sync_after_play(const std::string& game, const PlayTell& tell) {
  if (auto server = play_server(game, tell)) {
    // The result can be ignored because a failure has already been told.
    sync_for_play(game, server->connection, server->backend, tell);
  }
}

// Failing to record the time played is logged and does not stop the backup. The configuration is
// read afresh, since the game may have been edited or removed while it ran; a removed one gives an
// error and no game.
AfterPlay back_up_after_play(const std::string& name, std::chrono::system_clock::time_point started,
                             std::chrono::system_clock::time_point ended) {
  if (auto recorded = record_play(name, started, ended); !recorded) {
    std::cerr << "cannot record the time played: " << recorded.error().display() << std::endl;
  }
  auto config = get_config();
  if (!config) return {std::nullopt, std::unexpected(BackupError(config.error()))};
  auto game = std::ranges::find(config->games, name, &Game::name);
  if (game == config->games.end()) {
    return {std::nullopt, std::unexpected(BackupError(BackupError::Unexpected{
                              GenericError(name + " is no longer configured")}))};
  }
  return {*game, auto_backup_save_synced(*game, std::string(kExitBackupDescription),
                                         UnchangedSaves::Skip)};
}

namespace {

namespace fs = std::filesystem;

// When the saves of `game` last changed after `started`; `started` when none did.
std::chrono::system_clock::time_point last_change(const Game& game,
                                                  std::chrono::system_clock::time_point started) {
  auto latest = started;
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code error;
    auto written = entry.last_write_time(error);
    if (error) return;
    latest = std::max(latest, std::chrono::file_clock::to_sys(written));
  };
  for (const SaveUnit& unit : game.save_paths) {
    std::error_code error;
    fs::directory_entry top(unit.path, error);
    if (error || !top.exists(error)) continue;
    // A folder's own time counts too: deleting a file in it changes that time and leaves no file
    // to look at.
    consider(top);
    if (!top.is_directory(error)) continue;
    for (fs::recursive_directory_iterator it(unit.path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      consider(*it);
    }
  }
  // A file dated ahead of the clock would otherwise put the end of play in the future.
  return std::min(latest, std::chrono::system_clock::now());
}

}  // namespace

void settle_missed_plays(const std::function<void(const std::string&, const AfterPlay&)>& missed) {
  for (const MissedPlay& play : claim_missed_plays()) {
    // With no configuration or no such game, the end equals the start and the play has no length.
    auto ended = play.record.started;
    if (auto config = get_config()) {
      auto game = std::ranges::find(config->games, play.record.game, &Game::name);
      if (game != config->games.end()) ended = last_change(*game, play.record.started);
    }
    AfterPlay after = back_up_after_play(play.record.game, play.record.started, ended);
    // The claimed file goes last. If this process dies earlier, its id in the file name no longer
    // names a running process, and a later start can claim the session again.
    missed(play.record.game, after);
    forget_play(play.file);
  }
}

void settle_missed_plays(Shell& shell) {
  settle_missed_plays([&shell](const std::string& game, const AfterPlay& after) {
    std::string body = "游戏 " + quoted_form(game) + " 上次游玩时 Quillfen 未能等到游戏结束：";
    if (!after.backup) {
      shell.notify(kProductName, "退出备份失败",
                   body + "补做退出备份失败：" + after.backup.error().display());
    } else if (*after.backup == AutoBackupResult::Made) {
      shell.notify(kProductName, "已补做退出备份", body + "已补做退出备份");
    } else {
      shell.notify(kProductName, "无需退出备份", body + "存档没有变化，无需备份");
    }
  });
}

}  // namespace quillfen
