// The command interface of the page: the table of named commands, the dispatcher that runs each
// call as its own task, and the bodies of the commands.
//
// A call carries a command name and a JSON object of arguments and is answered exactly once, with
// a JSON value on success or a JSON string on failure. dispatch() only matches the name and
// starts the task; it never blocks the caller, which is the shell's event-loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/play_session.hpp"
#include "core/shell.hpp"
#include "core/tray.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"
#include "util/runtime.hpp"

namespace quillfen {

// The names of all commands, in the order in which calls are matched.
std::span<const std::string_view> command_names();

class Dispatcher {
 public:
  // `state` is the process's one QuickBackupState, which set_quick_backup_game changes. `clock`
  // paces the "Progress" events.
  Dispatcher(Runtime& runtime, Shell& shell, QuickBackupState& state,
             Progress::Clock clock = std::chrono::steady_clock::now)
      : runtime_(runtime),
        shell_(shell),
        state_(state),
        sessions_(shell),
        clock_(std::move(clock)) {}

  // Answers an unknown name at once with "command <name> not found"; otherwise starts a task that
  // reads the arguments from `args_json` (a JSON object; members no command names are ignored),
  // runs the command for the page in `window` and calls `reply` from that task.
  //
  // The long commands (backup_save, apply_backup, backup_all, apply_all, cloud_upload_all,
  // cloud_download_all, cloud_sync) send "Progress" events to `window` once their arguments are
  // read: the first at once, the last (done: true) just before the answer, whatever it is.
  void dispatch(std::string name, std::string args_json, std::string window, Reply reply);

 private:
  Runtime& runtime_;
  Shell& shell_;
  QuickBackupState& state_;
  // The games played through play_game; their watching stops with the dispatcher.
  PlaySessions sessions_;
  Progress::Clock clock_;
  // Numbers the operations that report progress: "p1", "p2", ...
  std::atomic<std::uint64_t> progress_ids_{0};
};

// What the page's start would ask first, answered before it asks, so that its first view can
// show the side bar without waiting for the back end: {"config": <get_local_config's answer>}
// when the configuration file loads and has this program's version (local_config_check would
// pass without writing anything). Nothing otherwise, and nothing is written: the page then asks
// through the commands itself, which create a missing file or show why it cannot be used. Reads
// only; safe from any thread.
std::optional<nlohmann::ordered_json> start_answers();

// The payload of the page event "Notification".
nlohmann::json to_json(const IpcNotification& notification);

// Turns the outcome of a backup or a restore into the command's answer. When save files were
// missing, one "Notification" event per missing path goes to `window` first.
Result<void, std::string> handle_backup_err(const Result<void, BackupError>& outcome, Shell& shell,
                                            std::string_view window);

}  // namespace quillfen
