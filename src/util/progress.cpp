/*
 * Keeps the counts of a running operation and hands them to the sink as JSON. The constructor
 * sends the first state, later changes go through send_if_due(), which drops those that come too
 * soon, and finish() sends the last state past that limit. One mutex guards the state and stays
 * locked while the sink runs, which keeps the states in order; a sink must therefore not report to
 * the same Progress.
 */
#include "util/progress.hpp"

namespace quillfen {

std::string_view to_string(ProgressStep step) {
  switch (step) {
    case ProgressStep::Packing:
      return "packing";
    case ProgressStep::SafetyBackup:
      return "safety_backup";
    case ProgressStep::Restoring:
      return "restoring";
    case ProgressStep::Uploading:
      return "uploading";
    case ProgressStep::Downloading:
      return "downloading";
    case ProgressStep::Reading:
      return "reading";
    case ProgressStep::Verifying:
      return "verifying";
  }
  return "reading";
}

Progress::Progress(std::string id, std::string operation, ProgressStep step,
                   std::optional<std::string> game, Sink sink, Clock clock)
    : id_(std::move(id)),
      operation_(std::move(operation)),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      step_(step),
      game_(std::move(game)) {
  std::lock_guard lock(mutex_);
  // The interval counts from this first state, so a change right after it is held back.
  last_sent_ = clock_();
  send(false);
}

Progress& Progress::none() {
  static Progress nobody;
  return nobody;
}

Progress::~Progress() {
  finish();
}

void Progress::begin(ProgressStep step, std::optional<std::string> game) {
  if (!watched()) return;
  std::lock_guard lock(mutex_);
  step_ = step;
  game_ = std::move(game);
  files_done_ = 0;
  bytes_done_ = 0;
  files_total_.reset();
  bytes_total_.reset();
  send_if_due();
}

void Progress::set_totals(std::optional<std::uint64_t> files, std::optional<std::uint64_t> bytes) {
  if (!watched()) return;
  std::lock_guard lock(mutex_);
  files_total_ = files;
  bytes_total_ = bytes;
  send_if_due();
}

void Progress::advance(std::uint64_t files, std::uint64_t bytes) {
  if (!watched()) return;
  std::lock_guard lock(mutex_);
  files_done_ += files;
  bytes_done_ += bytes;
  send_if_due();
}

void Progress::complete_step() {
  if (!watched()) return;
  std::lock_guard lock(mutex_);
  // If 10 files were announced and 9 were done, the total becomes 9 and the step reads as
  // complete.
  files_total_ = files_done_;
  bytes_total_ = bytes_done_;
  send_if_due();
}

void Progress::finish() {
  if (!watched()) return;
  std::lock_guard lock(mutex_);
  // The destructor comes through here too, and must not send a second last state.
  if (finished_) return;
  finished_ = true;
  send(true);
}

void Progress::send_if_due() {
  if (finished_) return;
  auto now = clock_();
  // A state that comes too soon is dropped, not queued. After a send at 0 ms, advances at 40 and
  // 90 ms send nothing, and one at 100 ms carries the sum of all three.
  if (now - last_sent_ < kInterval) return;
  last_sent_ = now;
  send(false);
}

void Progress::send(bool done) {
  auto optional_number = [](const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  sink_({{"id", id_},
         {"operation", operation_},
         {"game", game_ ? nlohmann::json(*game_) : nlohmann::json(nullptr)},
         {"step", to_string(step_)},
         {"files_done", files_done_},
         {"files_total", optional_number(files_total_)},
         {"bytes_done", bytes_done_},
         {"bytes_total", optional_number(bytes_total_)},
         {"done", done}});
}

}  // namespace quillfen
