// The outbound pass's read-ahead thread.
#include "server/outbound/OutboundRecordReader.h"

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "server/outbound/OutboundRecordWriter.h"
#include "store/StoreColumns.h"
#include "store/StoreTable.h"

namespace qp {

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
    // Not lost: the sending thread raises it where it takes this record,
    // and the pass logs it there as it logs a build failure of its own.
    prepared.buildError = std::current_exception();
    return prepared;
  }
  TmsMessage& message = *prepared.message;
  if (message.Recipients().Count() + message.CC().Count() + message.BCC().Count() == 0) return prepared;
  try {
    prepared.composed = ComposeForSending(message);
  } catch (...) {
    // Raised by Composed() at the data step, where the session logs it.
    prepared.composeError = std::current_exception();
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
  changed_.wait(lock, [this] { return !ready_.empty() || done_; });
  if (ready_.empty()) return std::nullopt;
  TPreparedRecord prepared = std::move(ready_.front());
  ready_.pop_front();
  const bool refill = ready_.size() <= kRefillAt;
  lock.unlock();
  if (refill) changed_.notify_all();
  return prepared;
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
    failed.buildError = std::current_exception();
    return failed;
  }
  return PrepareRecord(queued, *messages_, dataPath_, *senders_);
}

}  // namespace qp
