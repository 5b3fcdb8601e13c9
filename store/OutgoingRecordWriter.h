// Appends the SMTP server's outgoing MESSAGES.DBF records with group
// commit: the records that sessions hand in while one durable sync is
// under way are appended together and made durable by the next single
// sync, so concurrent sessions share the cost of the disk instead of
// queueing for it one by one.  Each record goes through the table's commit
// journal with the files its session keeps beside it (the spool file), so
// the one sync of the journal makes record, memos and files durable
// together.  Store returns only once its own record is on disk; each
// record either is appended and synced, or its caller gets the error.
//
// The table stays open while records keep coming, so that its index is
// synced and marked once when the writer falls idle rather than with every
// record; a thread of the writer closes it after a short idle spell, so
// that the sweeper can have the table to itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/MessageRecord.h"
#include "store/StoreTable.h"

namespace qp {

// An outgoing record as the SMTP server fills it: id, message, trace,
// subject, dtrecstr, dtcmpstr, frname, frid, attach, torec and flags.  The
// writer gives it the rest of an outgoing record's columns (INOUT "Out",
// STATUS 1, TOREL 1, FRMSYSTEM "Internet").
using TOutgoingRecord = TMessageRecord;

class TOutgoingRecordWriter {
 public:
  TOutgoingRecordWriter();
  ~TOutgoingRecordWriter();
  TOutgoingRecordWriter(const TOutgoingRecordWriter&) = delete;
  TOutgoingRecordWriter& operator=(const TOutgoingRecordWriter&) = delete;

  // Appends record to the MESSAGES.DBF of dataPath and returns once it and
  // the kept files (paths relative to dataPath, already written but not
  // synced) are durable; raises Exception with the reason when it was not
  // written.
  void Store(const std::string& dataPath, const TOutgoingRecord& record,
             const std::vector<TStoreTable::KeptFile>& kept = {});

 private:
  struct Pending {
    const std::string* dataPath;
    const TOutgoingRecord* record;
    const std::vector<TStoreTable::KeptFile>* kept;
    std::string error;
    bool done = false;
  };

  void WriteBatch(const std::vector<Pending*>& batch);
  // The MESSAGES.DBF of dataPath on the writer's handle; nullptr when it
  // cannot be opened.  Only the session that writes uses the handle.
  TStoreTable* OpenTable(const std::string& dataPath);
  void CloseTable();
  // The closing thread: closes the table once no record came for a while.
  void CloseWhenIdle();

  std::mutex lock_;
  std::condition_variable committed_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastBatch_;
  std::vector<Pending*> queue_;
  bool writing_ = false;
  // Kept open from batch to batch while records keep coming; used only
  // by the session that writes (writing_) or, while none does, by the
  // closing thread.
  std::unique_ptr<TStoreTable> table_;
  std::string tableDataPath_;
  std::thread closer_;
};

}  // namespace qp
