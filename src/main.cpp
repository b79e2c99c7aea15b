// Quillfen's entry: assembles the desktop application around the command dispatcher, chooses the
// start mode from the configuration and runs the event loop until the process ends. The program
// takes no command-line arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/app.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "core/tray.hpp"
#include "desktop/gtk_shell.hpp"
#include "util/log_file.hpp"
#include "util/runtime.hpp"

namespace {

// Ends the process at once: tasks still under way (a backup, a transfer, a waiting picker) are
// cut off, as when the user quits, instead of being waited for.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  using namespace quillfen;

  const auto started = std::chrono::system_clock::now();
  Runtime runtime;
  GtkShell shell;
  QuickBackupState state;
  Dispatcher dispatcher(runtime, shell, state);
  shell.set_command_handler([&dispatcher](std::string name, std::string args_json,
                                          std::string window, Reply reply) {
    dispatcher.dispatch(std::move(name), std::move(args_json), std::move(window), std::move(reply));
  });

  if (shell.hand_over_to_running_instance()) end_process(EXIT_SUCCESS);
  // After the hand-over, so that a second start leaves nothing in the log.
  start_log(kLogFileName);
  copy_standard_streams_to_log();
  // Only the one process of this folder may tidy it, and start-up does not wait for it.
  runtime.spawn([started] { clean_up_after_earlier_runs(started); });

  // The file holds the WebDAV password; one left readable by others (an older version, a copy
  // made by hand) is narrowed before anything reads it.
  if (auto restricted = restrict_config_mode(); !restricted) {
    std::cerr << "cannot make the configuration file owner-only: " << restricted.error().display()
              << std::endl;
  }
  // The mode is chosen once; a change of exit_to_tray takes effect at the next start.
  StartMode mode = choose_start_mode(get_config());
  if (mode == StartMode::Tray) {
    shell.set_tray_handler(
        [&state, &shell](const TrayEvent& event) { tray_event_handler(event, state, shell); });
  }

  auto built = shell.build(mode == StartMode::Tray ? WindowLifetime::OutlivedByProcess
                                                   : WindowLifetime::EndsProcess);
  if (!built) {
    std::cerr << fatal_build_message(mode) << ": " << built.error() << std::endl;
    end_process(EXIT_FAILURE);
  }
  // The automatic backup belongs to tray mode, even while no tray host has shown the icon yet.
  // The timer's first notification waits for the loop, which runs with the window in place.
  std::optional<AutoBackupTimer> timer;
  if (mode == StartMode::Tray) timer.emplace(state, shell);
  shell.run();
  end_process(EXIT_SUCCESS);
}
