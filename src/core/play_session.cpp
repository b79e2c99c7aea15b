#include "core/play_session.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/cloud_mirror.hpp"
#include "core/local_settings.hpp"
#include "core/tray.hpp"
#include "core/watched_launch.hpp"

namespace quillfen {

PlaySessions::PlaySessions(Shell& shell)
    : shell_(shell), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PlaySessions::~PlaySessions() {
  std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  for (Session& session : sessions_) session.thread.join();
}

Result<void, std::string> PlaySessions::play(const Game& game, PlayEnded ended) {
  if (!game.game_path || game.game_path->empty()) {
    return std::unexpected(game.name + " has no launch file");
  }
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [](Session& session) {
    if (session.done) session.thread.join();
    return session.done;
  });
  if (playing_.contains(game.name)) return std::unexpected(game.name + " is already running");
  // What the game changes is looked for from before it starts; the first walk runs beside it.
  auto saves = std::make_unique<SaveWatch>(game);
  auto launch = WatchedLaunch::start(*game.game_path);
  if (!launch) return std::unexpected(launch.error());
  playing_[game.name] = std::chrono::system_clock::now();
  Session& session = sessions_.emplace_back();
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
  // Stopped: Quillfen is ending, and the game goes on without us.
  if (launch.wait(stop_.get())) {
    auto backed_up = backup_on_exit(name);
    saves->finish();
    ended(name, backed_up);
  }
  std::lock_guard lock(mutex_);
  playing_.erase(name);
  session.done = true;
}

Result<void, std::string> PlaySessions::backup_on_exit(const std::string& name) {
  // The game as it is configured now: it may have been edited, or removed, while it ran.
  auto config = get_config();
  if (!config) return std::unexpected(config.error().display());
  auto game = std::find_if(config->games.begin(), config->games.end(),
                           [&](const Game& known) { return known.name == name; });
  if (game == config->games.end()) return std::unexpected(name + " is no longer configured");
  auto saved =
      auto_backup_save_synced(*game, std::string(kExitBackupDescription), UnchangedSaves::Skip);
  notify_auto_backup(shell_, *game, saved, config->settings.prompt_when_auto_backup);
  if (!saved) return std::unexpected(saved.error().display());
  return {};
}

}  // namespace quillfen
