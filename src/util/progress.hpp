// Progress of a long operation, for the page that started it: the operation and the game worked
// on, the current step, and how far the step is in files and bytes.
//
// A Progress hands each state to its sink as the payload of the page event "Progress":
//   {"id", "operation", "game", "step", "files_done", "files_total", "bytes_done", "bytes_total",
//    "done"}
// The first state goes out at once, later ones at most once per kInterval, and the last one
// (done: true) always, exactly once. Operations started without a page (the tray, the timer)
// report to Progress::none(), which sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

enum class ProgressStep {
  Packing,       // making a backup archive
  SafetyBackup,  // the safety archive before a restore
  Restoring,     // unpacking over the live saves
  Uploading,
  Downloading,
  Reading,    // reading catalogues or the configuration from the server, merging
  Verifying,  // checking archives
};

std::string_view to_string(ProgressStep step);

class Progress {
 public:
  using Sink = std::function<void(const nlohmann::json& payload)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Events between the first and the last are at least this far apart.
  static constexpr std::chrono::milliseconds kInterval{100};

  // Sends the first state at once: `step` on `game` (nothing for none), nothing done, totals
  // unknown. `id` names this operation on all its events.
  Progress(std::string id, std::string operation, ProgressStep step,
           std::optional<std::string> game, Sink sink, Clock clock);
  // Sends the last state unless finish() did.
  ~Progress();

  // The one Progress of every operation that no page watches: it sends nothing, and its members
  // return at once.
  static Progress& none();
  // Whether a page watches: work done only to know the totals (listing a server's folder, say)
  // is skipped when none does.
  bool watched() const { return static_cast<bool>(sink_); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts `step` on `game`: counts from zero, totals unknown. Sent when due.
  void begin(ProgressStep step, std::optional<std::string> game);
  // The totals of the current step, as far as known. Sent when due.
  void set_totals(std::optional<std::uint64_t> files, std::optional<std::uint64_t> bytes);
  // Adds work done in the current step. Sent when due.
  void advance(std::uint64_t files, std::uint64_t bytes);
  // The current step is complete: its totals become what was done (files may have changed
  // size since they were counted). Sent when due.
  void complete_step();
  // Sends the last state, with done: true; later calls send nothing.
  void finish();

  // Every member may be called from several threads at once; states are sent in order.

 private:
  Progress() = default;
  void send_if_due();
  void send(bool done);

  const std::string id_;
  const std::string operation_;
  Sink sink_;
  Clock clock_;
  std::mutex mutex_;
  ProgressStep step_ = ProgressStep::Packing;
  std::optional<std::string> game_;
  std::uint64_t files_done_ = 0;
  std::optional<std::uint64_t> files_total_;
  std::uint64_t bytes_done_ = 0;
  std::optional<std::uint64_t> bytes_total_;
  std::chrono::steady_clock::time_point last_sent_;
  bool finished_ = false;
};

}  // namespace quillfen
