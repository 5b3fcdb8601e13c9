// The local delivery thread: mail that local clients send through the SMTP
// server to other local mailboxes is delivered inside the store.
//
// Every 10 seconds a pass walks the outgoing records that still have
// waiting recipients and a local one among them, stores an incoming copy
// (through TTVMsg::StoreMessage, with the message file and the waiting
// attachment files copied for it) for every waiting local recipient line,
// and marks those lines "Sent"; a record with no waiting line left is done
// (STATUS 0).  Internet and fax lines are left to outbound delivery.
//
// The marks are written under the record's lock on a fresh reading of
// TOREC, so marks that outbound delivery wrote meanwhile are kept and ours
// are not lost to its rewrite.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qp {

// One delivery pass over the store of the loaded data path.  Returns the
// number of recipient lines delivered.  An error with one record is
// swallowed (its lines are tried again at the next pass); an error with
// the table itself (it cannot be opened or queried) raises EStoreError.
// The walk ends early when StopAll or stopRequested() is set.
int LocalDeliveryPass(const std::function<bool()>& stopRequested = {});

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
