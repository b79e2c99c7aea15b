// The shell of the loopback bridge: events and desktop notifications go to the page's
// server-sent-event streams, pickers answer from a queue that tests fill, and window
// operations, which the bridge has none of, are reported on standard output.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/shell.hpp"

namespace quillfen::bridge {

class BridgeShell final : public Shell {
 public:
  // `publish` sends a server-sent-event text to every open event stream.
  BridgeShell(std::function<void()> stop_server, std::function<void(std::string)> publish)
      : stop_server_(std::move(stop_server)), publish_(std::move(publish)) {}

  Result<void, std::string> emit(std::string_view window, std::string_view event,
                                 const nlohmann::json& payload) override;
  // Also sent to the event streams as "desktop-notification" {source, title, body}.
  void notify(std::string_view source, std::string_view title, std::string_view body) override;
  // The next queued answer; cancelled when the queue is empty.
  std::optional<std::string> pick(PickKind kind) override;
  void show_main_window() override;
  void toggle_main_window() override;
  // The bridge's tray has no menu to show; the new label is reported on standard output.
  void retitle_tray_item(std::string_view id, std::string_view label) override;
  void quit() override;

  // Queues the answer of the next picker: a path, or nothing for a cancel.
  void queue_pick(std::optional<std::string> answer);

 private:
  void broadcast(std::string_view event, const nlohmann::json& payload);

  std::function<void()> stop_server_;
  std::function<void(std::string)> publish_;
  std::mutex mutex_;
  std::deque<std::optional<std::string>> picks_;
};

}  // namespace quillfen::bridge
