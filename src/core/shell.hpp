// What the core needs of the desktop around it: the page's window, desktop notifications, the
// pickers and the end of the process. One implementation per platform (and one in the
// loopback bridge); the core never includes a GUI header.
//
// Every operation may be called from any thread; implementations hand work to their own
// event-loop thread where the toolkit requires it.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace quillfen {

// The label of the one main window.
inline constexpr std::string_view kMainWindow = "main";

enum class PickKind { File, Folder };

// A command's answer: its JSON result, or its failure text.
using Answer = Result<nlohmann::ordered_json, std::string>;
// Receives a command's answer; called exactly once, from any thread.
using Reply = std::function<void(const Answer&)>;

// What the tray icon reports: a click on it, or the selection of a menu item.
struct TrayEvent {
  enum class Kind { MenuItem, LeftClick, RightClick, DoubleClick };
  Kind kind;
  // The selected item's identifier, for MenuItem only.
  std::string id;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends `event` with `payload` to the page shown in `window`. Fails with the shell's error text
  // when the event cannot be delivered; a page that is not listening is not a failure.
  virtual Result<void, std::string> emit(std::string_view window, std::string_view event,
                                         const nlohmann::json& payload) = 0;

  // Posts a desktop notification under the source identity `source` (the application's name
  // the desktop shows with it). A refusal by the system is the shell's to report; the caller
  // goes on either way.
  virtual void notify(std::string_view source, std::string_view title, std::string_view body) = 0;

  // Shows the system's modal picker for one existing file or folder and blocks the calling
  // thread (never the event-loop thread) until the user answers. The chosen absolute path as
  // raw bytes, or nothing when the user cancelled.
  virtual std::optional<std::string> pick(PickKind kind) = 0;

  // Shows and focuses the main window, creating it again when it was closed.
  virtual void show_main_window() = 0;

  // Closes the main window when it is open; otherwise creates a new one with the shell's
  // defaults (no title of its own) at 1280 x 720, shown and focused.
  virtual void toggle_main_window() = 0;

  // Sets the label of the tray menu item `id`. A shell without a tray does nothing.
  virtual void retitle_tray_item(std::string_view id, std::string_view label) = 0;

  // Ends the event loop and so the process.
  virtual void quit() = 0;
};

}  // namespace quillfen
