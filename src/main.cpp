// Quillfen's entry: without arguments, assembles the desktop application around the command
// dispatcher, chooses the start mode from the configuration and runs the event loop until the
// process ends; with arguments, carries out a command line (command_line.hpp), through the window
// when it runs in this folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/backup.hpp"
#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "core/play_session.hpp"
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

// The folder a play command's game runs in: the one the user (or launcher) started us in, which
// the installed launcher passes on before it enters the data folder.
std::string caller_folder() {
  const char* passed = std::getenv("QUILLFEN_CALLER_FOLDER");
  if (passed != nullptr && *passed != '\0') return passed;
  std::error_code ignored;
  return std::filesystem::current_path(ignored).string();
}

int run_command_line_alone(int argc, char** argv) {
  using namespace quillfen;
  auto line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!line) {
    std::cerr << "quillfen: " << line.error() << "\nTry \"quillfen --help\".\n";
    return kExitUsage;
  }
  // A game is played in this process, the launcher's own child, so that the launcher sees it
  // run; the rest goes to the window when it runs in this folder.
  if (line->verb != CommandLine::Verb::Help && line->verb != CommandLine::Verb::Play) {
    if (auto status = GtkShell::hand_over_command_line(argc, argv)) return *status;
  }
  if (line->verb != CommandLine::Verb::Help) {
    start_log(kLogFileName);
    copy_standard_streams_to_log();
  }
  CommandOutput output{[](std::string_view text) { std::cout << text << std::flush; },
                       [](std::string_view text) { std::cerr << text << std::flush; },
                       [](std::string_view title, std::string_view body) {
                         GtkShell::notify_now(kProductName, title, body);
                       }};
  return run_command_line(*line, output, caller_folder());
}

// Carries out a command line handed over by another start, on the task pool.
void run_handed_over(quillfen::Runtime& runtime, std::vector<std::string> arguments,
                     quillfen::GtkShell::CommandLineDone done) {
  using namespace quillfen;
  runtime.spawn([arguments = std::move(arguments), done = std::move(done)] {
    std::string out;
    std::string err;
    CommandOutput output{[&out](std::string_view text) { out += text; },
                         [&err](std::string_view text) { err += text; },
                         {}};
    auto line = parse_command_line(arguments);
    int status = kExitUsage;
    if (line) {
      status = run_command_line(*line, output, caller_folder());
    } else {
      err = "quillfen: " + line.error() + "\n";
    }
    done(status, std::move(out), std::move(err));
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfen;
  if (argc > 1) end_process(run_command_line_alone(argc, argv));

  const auto started = std::chrono::system_clock::now();
  Runtime runtime;
  GtkShell shell;
  QuickBackupState state;
  Dispatcher dispatcher(runtime, shell, state);
  shell.set_command_handler([&dispatcher](std::string name, std::string args_json,
                                          std::string window, Reply reply) {
    dispatcher.dispatch(std::move(name), std::move(args_json), std::move(window), std::move(reply));
  });

  shell.set_start_answers(start_answers);
  shell.set_command_line_handler(
      [&runtime](std::vector<std::string> arguments, GtkShell::CommandLineDone done) {
        run_handed_over(runtime, std::move(arguments), std::move(done));
      });
  if (shell.hand_over_to_running_instance()) end_process(EXIT_SUCCESS);
  // After the hand-over, so that a second start leaves nothing in the log.
  start_log(kLogFileName);
  copy_standard_streams_to_log();
  // Only the one process of this folder may tidy it, and start-up does not wait for it.
  runtime.spawn([started, &shell] {
    clean_up_after_earlier_runs(started);
    settle_missed_plays(shell);
  });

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
