// Reads the outbound pass's queued records ahead on a thread of its own,
// through table handles of its own, and builds and composes their messages
// while the pass's sessions wait for the network: the sending thread takes
// each record ready to send.  A few records at most are read ahead, and the
// reader, once it has them, rests until all but kRefillAt are taken and
// the sending thread wakes it (once for several records, while a session
// waits for its server); the reader writes nothing (no record, no log
// line), so a record prepared but not sent stays queued as it was.  The
// sending thread checks each record's recipient lines again before it
// sends, and prepares it afresh when they changed meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mail/Message.h"
#include "server/outbound/OutboundMessage.h"

namespace qp {

class TStoreTable;

// A queued record as the walk found it: its id and where it stood.
struct TQueued {
  long id = 0;
  long recNo = 0;
};

// One record made ready for its sessions.
struct TPreparedRecord {
  TQueued queued;
  bool gone = false;  // the record is no longer in the table
  TOutboundRecord record;
  std::unique_ptr<TmsMessage> message;
  // The build went as far as the recipient list: the pass logs it then.
  bool recipientsBuilt = false;
  // Why the message could not be built: it ends the walk.
  std::exception_ptr buildError;
  // The message as it goes on the wire, or why it could not be composed.
  std::string composed;
  std::exception_ptr composeError;

  // The composed text, or the error that composing raised.
  const std::string& Composed() const;
};

// Reads the record the cursor of messages stands on and prepares it; no
// error escapes (they are kept in the result).
TPreparedRecord PrepareRecord(const TQueued& queued, const TStoreTable& messages, const std::string& dataPath,
                              TSenderDirectory& senders);

class TOutboundRecordReader {
 public:
  static constexpr std::size_t kAhead = 4;
  static constexpr std::size_t kRefillAt = 1;

  TOutboundRecordReader(const std::string& dataPath, std::vector<TQueued> queued);
  // Stops reading ahead and joins the thread.
  ~TOutboundRecordReader();
  TOutboundRecordReader(const TOutboundRecordReader&) = delete;
  TOutboundRecordReader& operator=(const TOutboundRecordReader&) = delete;

  // The next record in queue order; none once the queue is walked or a
  // record's message could not be built (that record is the last given).
  std::optional<TPreparedRecord> Next();
  // Wakes the reader when all but kRefillAt records are taken; the sending
  // thread calls it while it waits for the network anyway.  (Next wakes it
  // only when it finds none ready.)
  void Refill();
  // Shows look the record Next would give now, without waiting for one or
  // taking it; false when none is ready.
  bool PeekNext(const std::function<void(const TPreparedRecord&)>& look);

 private:
  void Run();
  TPreparedRecord Prepare(const TQueued& queued);

  std::string dataPath_;
  std::vector<TQueued> queued_;
  std::unique_ptr<TStoreTable> messages_;
  std::unique_ptr<TSenderDirectory> senders_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TPreparedRecord> ready_;
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qp
