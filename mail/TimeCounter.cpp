// Time-out counter driven by a one-second timer thread.
#include "mail/TimeCounter.h"

namespace qp {

// Setting quit_ under the lock before notifying makes sure the loop's wait predicate sees it. The
// join then waits until the timer thread has left TimerLoop, so no tick can run on a destroyed
// counter.
TTimeCounter::~TTimeCounter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TTimeCounter::Start() {
  // Remaining is loaded from TimeOut before the lock is taken. Expired is left as it is.
  remaining_ = timeOut_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = true;
  // Bumping generation_ makes a waiting loop's predicate true, so the current interval is dropped
  // and a full interval starts from now. For example, with 1000 ms and Start called 700 ms into a
  // wait, the next tick comes 1000 ms after Start, not 300 ms after it.
  ++generation_;
  // The thread is created on the first Start only and lives until destruction; later Starts wake
  // the same thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { TimerLoop(); });
  wake_.notify_all();
}

void TTimeCounter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
  }
  wake_.notify_all();
}

void TTimeCounter::TimerTick() {
  // With TimeOut 2, two ticks bring Remaining to 0 and set Expired. Further ticks keep counting
  // below 0.
  if (--remaining_ < 1) expired_ = true;
}

bool TTimeCounter::Enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

std::chrono::milliseconds TTimeCounter::Interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interval_;
}

void TTimeCounter::SetInterval(std::chrono::milliseconds Value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interval_ = Value;
    // Like Start, a new interval takes effect at once by cutting the current wait short through
    // the generation.
    ++generation_;
  }
  wake_.notify_all();
}

// Ticks run under the lock, so Stop never returns while one is in progress.
void TTimeCounter::TimerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (!enabled_) {
      // While disabled the loop sleeps with no deadline until Start enables it or the destructor
      // sets quit_.
      wake_.wait(lock, [this] { return quit_ || enabled_; });
      continue;
    }
    // The generation and deadline are captured under the lock, so any Start or SetInterval after
    // this point is detected by the predicate.
    const std::uint64_t generation = generation_;
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    // wait_until with a predicate returns true when the predicate became true (an interruption)
    // and false only when the deadline passed with the predicate still false.
    const bool interrupted = wake_.wait_until(
        lock, deadline, [&] { return quit_ || !enabled_ || generation_ != generation; });
    // After an interruption the loop re-checks from the top: it exits, sleeps disabled, or begins
    // a fresh interval.
    if (interrupted) continue;
    // The tick runs while mutex_ is held, so Stop's lock waits for it to finish.
    TimerTick();
  }
}

}  // namespace qp
