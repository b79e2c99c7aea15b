// A shell that records what the core asks of it, for tests without a display.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/shell.hpp"

namespace quillfen::testing {

// emit, notify, pick and retitle_tray_item take mutex_, so other threads may call them while a
// test reads through named() or notified(). The public containers have no lock of their own;
// reading them directly is for when no other thread is calling.
class FakeShell final : public Shell {
 public:
  struct Event {
    std::string window;
    std::string name;
    nlohmann::json payload;
  };

  Result<void, std::string> emit(std::string_view window, std::string_view event,
                                 const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    // While this is set, each emit fails with a copy of it and records no event.
    if (emit_failure) return std::unexpected(*emit_failure);
    events.push_back({std::string(window), std::string(event), payload});
    return {};
  }
  void notify(std::string_view source, std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    notifications.push_back({std::string(source), std::string(title), std::string(body)});
  }
  std::optional<std::string> pick(PickKind kind) override {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is looked at, so a pick without a prepared answer is still visible
    // to the test.
    picked_kinds.push_back(kind);
    if (picks.empty()) return std::nullopt;
    auto answer = picks.front();
    picks.pop_front();
    return answer;
  }
  void show_main_window() override { ++windows_shown; }
  void toggle_main_window() override { ++windows_toggled; }
  void retitle_tray_item(std::string_view id, std::string_view label) override {
    std::lock_guard lock(mutex_);
    // A later label for the same id replaces the earlier one; only the latest is kept.
    tray_titles[std::string(id)] = std::string(label);
  }
  void quit() override { ++quits; }

  std::optional<std::string> emit_failure;
  std::vector<Event> events;

  // Copies of the events called `name`, in the order they were sent.
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const Event& event : events) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  struct Notification {
    std::string source;
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
  };

  // Copies, safe while another thread still notifies.
  std::vector<Notification> notified() {
    std::lock_guard lock(mutex_);
    return notifications;
  }

  std::vector<Notification> notifications;
  std::map<std::string, std::string> tray_titles;
  // Answers for pick(), used from the front. A queued nullopt gives the same answer as an empty
  // queue, but lets a test place it between two real choices.
  std::deque<std::optional<std::string>> picks;
  std::vector<PickKind> picked_kinds;
  int windows_shown = 0;
  int windows_toggled = 0;
  int quits = 0;

 private:
  std::mutex mutex_;
};

}  // namespace quillfen::testing
