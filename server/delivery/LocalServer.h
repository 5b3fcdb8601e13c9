// The local delivery thread: every 10 seconds it runs a local delivery pass
// over the store (store/LocalDelivery.h) until it is told to stop or the
// tray shutdown sets StopAll.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qp {

class TLocalServer {
 public:
  // Starts the thread at once; its first pass follows after one interval.
  explicit TLocalServer(std::chrono::milliseconds interval = std::chrono::seconds(10));
  // Asks the thread to end and waits until it has.
  ~TLocalServer();
  TLocalServer(const TLocalServer&) = delete;
  TLocalServer& operator=(const TLocalServer&) = delete;

  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Number of passes run so far.
  int Passes() const { return passes_.load(); }

 private:
  void Execute();

  std::chrono::milliseconds interval_;
  std::atomic<bool> terminated_{false};
  std::atomic<int> passes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// Starts the delivery thread unless it runs; sets LocalRunning.
void StartLocalServer();
// Stops the thread and waits for it; clears LocalRunning.  Harmless when
// none runs.
void StopLocalServer();

}  // namespace qp
