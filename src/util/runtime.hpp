// The shared task pool on which every command, cloud transfer and the automatic-backup task run.
//
// A task never waits for a free thread: when every worker is busy (a long backup, the timer that
// holds a thread for good, a picker waiting for the user), spawn() starts another worker. Workers
// beyond the core count end after a while without work. Safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quillfen {

class Runtime {
 public:
  explicit Runtime(std::size_t core_workers = 2);
  // Waits for every queued and running task to finish.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread and returns at once.
  void spawn(std::function<void()> task);

 private:
  void start_worker();
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t core_workers_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quillfen
