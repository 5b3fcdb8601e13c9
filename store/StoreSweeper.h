// The store sweeper: at start-up, before any server takes work, it makes
// the message store consistent.  The store is checked first (damage the
// engine mended is logged, missing index tags are added, StoreUpgrade.h).
// Outgoing records that are done and incoming records that were taken or
// hidden are deleted with their files, through the index tag that holds
// just them; the table is packed when it holds deleted records, once the
// list of delivered lines that local delivery left is finished (a copy
// its owner deleted stands for its line there, LocalDelivery.h).  Message
// files and attachment files that no record names are deleted, or, when a
// table was found cut short, set aside in the folder "Orphans" under the
// data path, since their records may be the ones lost.
//
// At start-up everything but the walk over the orphan files runs before
// the servers start; that walk, whose cost grows with the store, runs on a
// thread of its own beside them and looks only at files last changed
// before the sweep began.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/StoreUpgrade.h"

namespace qp {

class TStoreTable;

// The files of the current record of MESSAGES.DBF: its message file and
// the attachment files named for it (a file named for another record
// belongs to that one).
std::vector<std::filesystem::path> OwnFilesOf(const TStoreTable& table, const std::string& dataPath);

// The folder under the data path that takes orphans set aside.
inline constexpr std::string_view kOrphanFolder = "Orphans";
std::filesystem::path OrphanFolder(const std::string& dataPath);

// The whole sweep, on the calling thread, over the loaded data path.  Does
// nothing but the store check when the "Sweeper" setting is 0.  Raises
// EStoreError when the table cannot be opened, queried or packed; files
// that cannot be deleted stay.
void SweepStore();

// The orphan walk: files of the spool and attachment folders that no
// record names and that were last changed before cutoff are deleted, or
// set aside; stops early when stop is set.
void SweepOrphanFiles(const std::string& dataPath, std::filesystem::file_time_type cutoff,
                      bool setAside, const std::atomic<bool>& stop);

// The orphan walk of the start sequence on its own thread.
class TOrphanWalk {
 public:
  TOrphanWalk() = default;
  ~TOrphanWalk();
  TOrphanWalk(const TOrphanWalk&) = delete;
  TOrphanWalk& operator=(const TOrphanWalk&) = delete;

  // Starts the walk; at its end the sweep's last log line is written.
  void Start(const std::string& dataPath, std::filesystem::file_time_type cutoff, StoreCheck check);
  void Stop();
  // Waits at most grace for the walk; true when it has ended.
  bool Join(std::chrono::milliseconds grace);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = true;
  std::thread thread_;
};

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

// The start sequence's sweeper step: the check and the sweep of records
// run to their end, the orphan walk is started beside the servers.  An
// error that stops the sweep is logged under "ISP"; start-up goes on.
void RunStoreSweeper();
// The stop and the join of the orphan walk, for shutdown.
void StopStoreSweeper();
bool JoinStoreSweeper(std::chrono::milliseconds grace);

}  // namespace qp
