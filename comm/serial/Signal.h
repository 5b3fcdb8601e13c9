// An auto-reset signal between two threads: Set wakes one waiter (or the
// next one to wait); every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qp::comm {

class TSignal {
 public:
  void Set() {
    {
      std::lock_guard guard(mutex_);
      set_ = true;
    }
    cv_.notify_one();
  }
  void Reset() {
    std::lock_guard guard(mutex_);
    set_ = false;
  }
  // True when the signal came within the time (and is taken).
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    if (!cv_.wait_for(guard, limit, [this] { return set_; })) return false;
    set_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace qp::comm
