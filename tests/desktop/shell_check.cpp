// Drives GtkShell's own operations from a worker thread, as the core does, while the script
// shell_check.sh watches the display: events to unknown windows, a
// notification without a notification service, the picker refused on the event-loop thread, a
// window created again after it was closed, and quit().
//
// The script and this program take turns through files in the working directory: the program
// writes "<step>.done" when a step is finished, the script writes "<step>.go" to start the next.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/gtk_shell.hpp"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok: " : "FAIL: ") << what << std::endl;
  if (!ok) ++failures;
}

void mark(const std::string& step) {
  std::ofstream(step + ".done") << "";
}

void await(const std::string& step) {
  while (!std::filesystem::exists(step + ".go")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main() {
  using namespace quillfen;
  GtkShell shell;
  shell.set_command_handler([](std::string, std::string, std::string, Reply reply) {
    reply(std::unexpected(std::string("no commands in this check")));
  });
  auto built = shell.build(WindowLifetime::OutlivedByProcess);
  if (!built) {
    std::cerr << built.error() << std::endl;
    return 2;
  }

  std::thread driver([&shell] {
    check(!shell.emit("other", "Notification", nullptr), "an event to an unknown window fails");
    check(bool(shell.emit(std::string(kMainWindow), "Notification", {{"level", "info"}})),
          "an event to the main window is accepted");
    shell.notify("app.quillfen.Quillfen", "t", "b");
    mark("started");

    await("closed");  // the script closed the window
    shell.show_main_window();
    mark("shown");

    await("quit");
    shell.quit();
  });

  // On the event-loop thread a picker would wait for itself; it answers nothing at once.
  check(!shell.pick(PickKind::File), "a picker asked for on the event-loop thread answers nothing");

  shell.run();
  driver.join();
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
