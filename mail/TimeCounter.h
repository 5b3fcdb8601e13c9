// TTimeCounter: the time-out counter of the socket and dial-up components.
// Start loads Remaining from TimeOut and enables a timer that ticks once a
// second; each tick counts Remaining down and sets Expired when it falls
// below 1 (the timer keeps ticking until Stop).  Start does not clear
// Expired: users clear it before starting and poll it while they wait.
//
// The timer runs on a thread of its own, so a waiting user need not pump any
// message queue; Stop returns only when no tick is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qp {

class TTimeCounter {
 public:
  TTimeCounter() = default;
  ~TTimeCounter();
  TTimeCounter(const TTimeCounter&) = delete;
  TTimeCounter& operator=(const TTimeCounter&) = delete;

  // Remaining := TimeOut; the timer is enabled (restarting its interval).
  void Start();
  // The timer is disabled.
  void Stop();
  // One tick: Remaining - 1; Expired when it falls below 1.
  void TimerTick();

  int TimeOut() const { return timeOut_; }
  void SetTimeOut(int Seconds) { timeOut_ = Seconds; }
  bool Expired() const { return expired_; }
  void SetExpired(bool Value) { expired_ = Value; }
  int Remaining() const { return remaining_; }
  bool Enabled() const;

  // The timer's tick interval, 1000 ms unless changed.
  std::chrono::milliseconds Interval() const;
  void SetInterval(std::chrono::milliseconds Value);

 private:
  void TimerLoop();

  std::atomic<int> remaining_{0};
  std::atomic<int> timeOut_{60};
  std::atomic<bool> expired_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::milliseconds interval_{1000};
  bool enabled_ = false;
  bool quit_ = false;
  std::uint64_t generation_ = 0;
  std::thread thread_;
};

}  // namespace qp
