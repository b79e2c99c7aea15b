// Starting a game so that we know when it has ended: the launch file runs under a watcher process
// of our own that is the "child subreaper" of everything the game starts, so a process that
// detaches or double-forks still comes back to the watcher when its parent ends. The watcher ends
// once the last of them has ended; no process table is ever polled.
//
// The watcher is a plain fork that closes every descriptor it inherited, so neither it nor the
// game holds our sockets or files open. When Quillfen ends first, the watcher and the game go on
// unharmed (the watcher is then reaped by the system).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/opener.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"

namespace quillfen {

class WatchedLaunch {
 public:
  // Starts `target` (`arguments` after it, for a program) under a new watcher. A desktop entry
  // runs as `gio launch TARGET`, whose children come back to the watcher. Fails with "failed to
  // start TARGET: reason" when it cannot be started, also for an address or a document (the
  // system's opener hands those to a process that is not ours, so no watch can see them end);
  // nothing runs then.
  static Result<WatchedLaunch, std::string> start(const std::string& target,
                                                  const std::vector<std::string>& arguments = {});
  // Starts `command` (a program found as a shell finds it, then its arguments) under a new
  // watcher, in `folder`, in our session and with our standard streams: a launcher or a
  // terminal that started us sees the game as its own. Fails as start() does.
  static Result<WatchedLaunch, std::string> start_command(const std::vector<std::string>& command,
                                                          const std::string& folder);

  struct Plan;

  WatchedLaunch(WatchedLaunch&& other) noexcept;
  WatchedLaunch& operator=(WatchedLaunch&&) = delete;
  WatchedLaunch(const WatchedLaunch&) = delete;
  WatchedLaunch& operator=(const WatchedLaunch&) = delete;
  // Leaves the game running; reaps the watcher only when it has already ended.
  ~WatchedLaunch();

  // Blocks until every process of the launch has ended, or until `stop_fd` (when not -1) becomes
  // readable. The first process's exit status as the shell gives it (128 + N for a signal N), or
  // nothing when stopped first.
  std::optional<int> wait(int stop_fd = -1);

  // The watcher's process id.
  pid_t watcher() const { return watcher_; }

 private:
  WatchedLaunch(pid_t watcher, int pidfd) : watcher_(watcher), pidfd_(pidfd) {}
  static Result<WatchedLaunch, std::string> launch(const Plan& plan);

  pid_t watcher_ = -1;
  OwnedFd pidfd_;
};

}  // namespace quillfen
