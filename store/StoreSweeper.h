// The store sweeper: at start-up, before any server takes work, it makes
// the message store consistent.  Message files and attachment files that
// no record names are deleted; outgoing records that are done and incoming
// records that were taken or hidden are deleted with their files; the
// table is packed.  It runs on a thread of its own which the start
// sequence waits for, once per process, unless "Sweeper" is 0.
#pragma once

#include <atomic>
#include <thread>

namespace qp {

// The sweep itself, on the calling thread, over the loaded data path.
// Does nothing when the "Sweeper" setting is 0.  Raises EStoreError when
// the table cannot be opened, queried or packed; files that cannot be
// deleted stay.
void SweepStore();

class TSweeper {
 public:
  // Starts the sweep thread at once.
  TSweeper();
  // Waits for the thread.
  ~TSweeper();
  TSweeper(const TSweeper&) = delete;
  TSweeper& operator=(const TSweeper&) = delete;

  // Waits until the sweep has ended.
  void WaitFor();
  // True when the sweep ended without an error.
  bool Succeeded() const { return succeeded_.load(); }

 private:
  void Execute();

  std::atomic<bool> succeeded_{false};
  std::thread thread_;
};

// The start sequence's sweeper step: runs TSweeper and waits for it.  An
// error that stops the sweep is logged under "ISP"; start-up goes on.
void RunStoreSweeper();

}  // namespace qp
