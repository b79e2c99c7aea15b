#include "util/runtime.hpp"

#include <chrono>
#include <thread>

namespace quillfen {

namespace {

// How long a worker beyond the core count waits for work before it ends.
constexpr auto kSpareWorkerLinger = std::chrono::seconds(30);

}  // namespace

Runtime::Runtime(std::size_t core_workers) : core_workers_(core_workers) {}

Runtime::~Runtime() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Every queued task needs an idle worker of its own, so that no task waits behind another.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
  } else {
    start_worker();
  }
}

void Runtime::start_worker() {
  ++workers_;
  std::thread([this] { work(); }).detach();
}

void Runtime::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool spare = workers_ > core_workers_;
      if (spare) {
        bool woke = wake_.wait_for(lock, kSpareWorkerLinger,
                                   [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
      } else {
        wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        --idle_;
      }
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --workers_;
  if (workers_ == 0) all_done_.notify_all();
}

}  // namespace quillfen
