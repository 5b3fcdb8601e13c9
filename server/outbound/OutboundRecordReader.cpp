// The outbound pass's read-ahead thread.
#include "server/outbound/OutboundRecordReader.h"

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "platform/DebugOutput.h"
#include "server/outbound/OutboundRecordWriter.h"
#include "store/StoreColumns.h"
#include "store/StoreTable.h"

namespace qp {

namespace {

// The error being handled, kept for the sending thread: it raises it where
// it takes the record, and the pass logs it there.  The cause also goes to
// the debugger channel at once, so that a record read ahead and never taken
// (the pass stopped first) still leaves a trace of it.
std::exception_ptr KeepCaught(const std::string& what) {
  platform::OutputDebugString((what + ": " + CaughtErrorText() + "\r\n").c_str());
  return std::current_exception();
}

}  // namespace

const std::string& TPreparedRecord::Composed() const {
  if (composeError) std::rethrow_exception(composeError);
  return composed;
}

TPreparedRecord PrepareRecord(const TQueued& queued, const TStoreTable& messages, const std::string& dataPath,
                              TSenderDirectory& senders) {
  TPreparedRecord prepared;
  prepared.queued = queued;
  prepared.message = std::make_unique<TmsMessage>();
  try {
    prepared.record = ReadOutboundRecord(messages);
    BuildOutboundMessage(prepared.record, dataPath, senders, *prepared.message, prepared.recipientsBuilt);
  } catch (...) {
    prepared.buildError = KeepCaught("Building outgoing message " + std::to_string(queued.id));
    return prepared;
  }
  TmsMessage& message = *prepared.message;
  if (message.Recipients().Count() + message.CC().Count() + message.BCC().Count() == 0) return prepared;
  try {
    prepared.composed = ComposeForSending(message, prepared.record.trace);
  } catch (...) {
    // Raised by Composed() at the data step, where the session logs it.
    prepared.composeError = KeepCaught("Composing outgoing message " + std::to_string(queued.id));
  }
  return prepared;
}

TOutboundRecordReader::TOutboundRecordReader(const std::string& dataPath, std::vector<TQueued> queued)
    : dataPath_(dataPath),
      queued_(std::move(queued)),
      messages_(std::make_unique<TStoreTable>(dataPath, kMessagesTable)),
      senders_(std::make_unique<TSenderDirectory>(dataPath)) {
  messages_->SelectTag(kTagMessageId);
  thread_ = std::thread([this] { Run(); });
}

TOutboundRecordReader::~TOutboundRecordReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<TPreparedRecord> TOutboundRecordReader::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ready_.empty() && !done_) {
    // The reader may be resting for a Refill that has not come.
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  }
  changed_.wait(lock, [this] { return !ready_.empty() || done_; });
  if (ready_.empty()) return std::nullopt;
  TPreparedRecord prepared = std::move(ready_.front());
  ready_.pop_front();
  return prepared;
}

void TOutboundRecordReader::Refill() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ready_.size() > kRefillAt || done_) return;
  lock.unlock();
  changed_.notify_all();
}

bool TOutboundRecordReader::PeekNext(const std::function<void(const TPreparedRecord&)>& look) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_.empty()) return false;
  look(ready_.front());
  return true;
}

void TOutboundRecordReader::Run() {
  for (const TQueued& queued : queued_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (ready_.size() >= kAhead) changed_.wait(lock, [this] { return ready_.size() <= kRefillAt || stop_; });
      if (stop_) break;
    }
    TPreparedRecord prepared = Prepare(queued);
    const bool last = prepared.buildError != nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(prepared));
    }
    changed_.notify_all();
    if (last) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

TPreparedRecord TOutboundRecordReader::Prepare(const TQueued& queued) {
  try {
    if (!GoToRecord(*messages_, queued.id, queued.recNo)) {
      TPreparedRecord gone;
      gone.queued = queued;
      gone.gone = true;
      return gone;
    }
  } catch (...) {
    // Handed to the sending thread like a build failure (see PrepareRecord).
    TPreparedRecord failed;
    failed.queued = queued;
    failed.buildError = KeepCaught("Finding outgoing message " + std::to_string(queued.id));
    return failed;
  }
  return PrepareRecord(queued, *messages_, dataPath_, *senders_);
}

}  // namespace qp
