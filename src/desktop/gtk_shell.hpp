// The desktop shell on Linux: a GTK window with a WebKit web view that shows the embedded page,
// desktop notifications through libnotify and the system's file pickers. The toolkit's headers
// stay in the implementation, so the program's entry needs none of them.
//
// The event loop runs on the thread that calls build() and run(), which must be the process's
// main thread. The Shell operations may be called from any thread: they hand their work to the
// event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "util/errors.hpp"

namespace quillfen {

// What becomes of the process when its window closes.
enum class WindowLifetime {
  // Window-only mode: closing the window ends the event loop.
  EndsProcess,
  // Tray mode: the loop keeps running (with a tray handler, while a tray shows the icon);
  // show_main_window() brings a new window.
  OutlivedByProcess,
};

class GtkShell final : public Shell {
 public:
  // Receives every command call of the page on the event-loop thread; must return at once and
  // call `reply` exactly once, from any thread.
  using CommandHandler =
      std::function<void(std::string name, std::string args_json, std::string window, Reply reply)>;

  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Receives a command line that another start of the program hands over (its arguments after
  // the program's name) on the event-loop thread; must return at once and call `done` exactly
  // once, from any thread, with the exit status and the texts for the other start's standard
  // output and error.
  using CommandLineDone = std::function<void(int status, std::string out, std::string err)>;
  using CommandLineHandler =
      std::function<void(std::vector<std::string> arguments, CommandLineDone done)>;

  // Receives every tray event on the event-loop thread.
  using TrayHandler = std::function<void(const TrayEvent& event)>;

  // Installs the receiver of the page's command calls. Call before build().
  void set_command_handler(CommandHandler handler);

  // Asks build() for the tray icon with the tray menu, whose events go to `handler`. The icon
  // shows on whichever tray host runs, now or later; while none shows it, closing the window ends
  // the process (build() says so on standard error when no host runs at start). Call before
  // build().
  void set_tray_handler(TrayHandler handler);

  // Gives the page of each new window, before any script of its own runs, the answers its start
  // would otherwise ask for (start_answers() of the dispatcher), so that its first view needs no
  // round trip; asked on the event-loop thread as the window is created. A page reloaded later,
  // or given nothing, asks through the commands. Call before build().
  using StartAnswers = std::function<std::optional<nlohmann::ordered_json>()>;
  void set_start_answers(StartAnswers answers);

  // Installs the receiver of command lines handed over by other starts. Call before
  // hand_over_to_running_instance().
  void set_command_line_handler(CommandLineHandler handler);

  // One process per working folder: when the program already runs in this folder, asks it to
  // show its window and answers true (the caller then ends). Otherwise answers false and from now
  // on shows the main window whenever the program is started again in this folder, and carries
  // out the command lines handed to it. Main thread only, before build().
  bool hand_over_to_running_instance();

  // When the program's window runs in this folder, has it carry out the command line `argv`
  // and answers its exit status, once its output has been written to ours. Nothing when none
  // runs here (or there is no session bus to reach it by): the caller carries it out itself.
  static std::optional<int> hand_over_command_line(int argc, char** argv);

  // Posts a desktop notification from a process without a window (a command line), at once and
  // from any one thread. A refusal by the system is reported on standard error only.
  static void notify_now(std::string_view source, std::string_view title, std::string_view body);

  // Connects to the display, registers the page's scheme, the notification identity and the
  // window icon, and creates the main window "main" titled "Quillfen" showing the page. Fails
  // with a text when there is no display to connect to. Main thread only, once.
  Result<void, std::string> build(WindowLifetime lifetime);

  // Runs the event loop until quit() or, in window-only mode, until the window closes. Main
  // thread only, after a successful build().
  void run();

  // Delivers `event` to the page of `window` ("main"). A window that is closed or a page that is
  // not listening receives nothing, which is not a failure; another label fails.
  Result<void, std::string> emit(std::string_view window, std::string_view event,
                                 const nlohmann::json& payload) override;
  // Posts a desktop notification with `source` as its application name. A refusal by the system
  // is reported on standard error only.
  void notify(std::string_view source, std::string_view title, std::string_view body) override;
  // Shows the system's picker, unattached and without title, filters or start folder, and waits
  // for the user. Called on the event-loop thread it answers nothing at once instead of
  // deadlocking.
  std::optional<std::string> pick(PickKind kind) override;
  // Presents the main window; when it was closed, creates a new one with the shell's defaults
  // (no title of its own) at 1280 x 720, shown and focused.
  void show_main_window() override;
  void toggle_main_window() override;
  void retitle_tray_item(std::string_view id, std::string_view label) override;
  // Ends the event loop.
  void quit() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen
