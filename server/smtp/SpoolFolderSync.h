// The synchronisation of the spool folder, shared by the sessions.
//
// Every new spool file's name must be on disk before its message is
// acknowledged, which takes a sync of the folder.  Syncs of one folder run
// one at a time, so concurrent sessions would queue for them one by one;
// instead a session whose file was made while a sync was under way waits
// for the next one, which covers every file made before it started.  The
// sessions of a busy server thus share one folder sync per round, as they
// share one flush of the table (see store/OutgoingRecordWriter.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace qp {

class TSpoolFolderSync {
 public:
  // Returns once a sync of folder that started after the call is done;
  // raises Exception with the cause when that sync failed.
  void Sync(const std::filesystem::path& folder);

 private:
  std::mutex lock_;
  std::condition_variable done_;
  std::uint64_t requested_ = 0;  // callers so far
  std::uint64_t covered_ = 0;    // callers covered by the last finished sync
  bool running_ = false;
  // The callers covered by syncs that failed, with the cause: rare, and
  // only the latest few are kept (their callers have long read them).
  struct Failure {
    std::uint64_t from;
    std::uint64_t upTo;
    std::string error;
  };
  std::deque<Failure> failures_;
};

}  // namespace qp
