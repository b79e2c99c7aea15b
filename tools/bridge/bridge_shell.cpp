/*
 * Carries out what the back end asks of a shell without a desktop. Emitted events and
 * notifications both pass through broadcast() to the publish callback, and quit() calls the stop
 * callback. Picks are first in, first out: queue_pick() adds at the back and pick() takes from the
 * front, both under the mutex because they may run on different threads.
 */
#include "bridge_shell.hpp"

#include <iostream>

namespace quillfen::bridge {

void BridgeShell::broadcast(std::string_view event, const nlohmann::json& payload) {
  // dump() without indentation escapes line breaks inside strings, so the payload fits on one data
  // line; the blank line ends the event.
  publish_("event: " + std::string(event) + "\ndata: " +
           payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n");
}

Result<void, std::string> BridgeShell::emit(std::string_view, std::string_view event,
                                            const nlohmann::json& payload) {
  // Every page served by the bridge stands for the one main window.
  broadcast(event, payload);
  return {};
}

void BridgeShell::notify(std::string_view source, std::string_view title, std::string_view body) {
  std::cout << "[bridge] desktop notification from " << source << ": " << title << ": " << body
            << std::endl;
  broadcast("desktop-notification", {{"source", source}, {"title", title}, {"body", body}});
}

std::optional<std::string> BridgeShell::pick(PickKind) {
  std::lock_guard lock(mutex_);
  if (picks_.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(picks_.front());
  picks_.pop_front();
  return answer;
}

void BridgeShell::show_main_window() {
  std::cout << "[bridge] show the main window (the bridge has none)" << std::endl;
}

void BridgeShell::toggle_main_window() {
  std::cout << "[bridge] toggle the main window (the bridge has none)" << std::endl;
}

void BridgeShell::retitle_tray_item(std::string_view id, std::string_view label) {
  std::cout << "[bridge] tray item " << id << " now reads " << label << std::endl;
}

void BridgeShell::quit() {
  stop_server_();
}

void BridgeShell::queue_pick(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  picks_.push_back(std::move(answer));
}

}  // namespace quillfen::bridge
