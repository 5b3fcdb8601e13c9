// Appends the SMTP server's outgoing MESSAGES.DBF records with group
// commit: the records that sessions hand in while one durable flush is
// under way are appended together and made durable by the next single
// flush, so concurrent sessions share the cost of the disk instead of
// queueing for it one by one.  Store returns only once its own record is on
// disk; each record either is appended and flushed, or its caller gets the
// error.
#pragma once

struct CODE4;
struct DATA4;

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qp {

// The fields of one outgoing record.
struct TOutgoingRecord {
  int id = 0;
  std::string message;  // body lines
  std::string trace;    // header lines
  std::string subject;
  std::string dtrecstr;
  std::string dtcmpstr;
  std::string frname;
  std::string frid;
  std::string attach;
  std::string torec;
  std::string flags;
};

class TOutgoingRecordWriter {
 public:
  // Appends record to the MESSAGES.DBF of dataPath and returns once it is
  // durable; raises Exception with the reason when it was not written.
  void Store(const std::string& dataPath, const TOutgoingRecord& record);

 private:
  struct Pending {
    const std::string* dataPath;
    const TOutgoingRecord* record;
    std::string error;
    bool done = false;
  };

  void WriteBatch(const std::vector<Pending*>& batch);
  // The table of path on the writer's handle; nullptr when it cannot be
  // opened.  Only the session that writes uses the handle.
  DATA4* OpenTable(const std::string& path);
  void CloseTable();

  struct HandleCloser {
    void operator()(CODE4* code) const;
  };

  std::mutex lock_;
  std::condition_variable committed_;
  std::vector<Pending*> queue_;
  bool writing_ = false;
  // Kept open from batch to batch while records keep coming, closed as
  // soon as none waits.
  std::unique_ptr<CODE4, HandleCloser> code_;
  DATA4* table_ = nullptr;
  std::string tablePath_;
};

}  // namespace qp
