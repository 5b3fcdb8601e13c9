// The outbound pass's record writer thread.
#include "server/outbound/OutboundRecordWriter.h"

#include <algorithm>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "store/RecLines.h"
#include "store/StoreColumns.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"

namespace qp {

bool GoToRecord(TStoreTable& messages, long id, long recNo) {
  try {
    messages.Go(recNo);
    if (messages.Integer(col::msg::kId) == id) return true;
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Going to record " + std::to_string(recNo) + " of the outgoing queue");
  }
  return messages.Seek(std::to_string(id));
}

TOutboundRecordWriter::TOutboundRecordWriter(const std::string& dataPath)
    : messages_(std::make_unique<TStoreTable>(dataPath, kMessagesTable)) {
  messages_->SelectTag(kTagMessageId);
  thread_ = std::thread([this] { Run(); });
}

TOutboundRecordWriter::~TOutboundRecordWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  try {
    messages_->Flush();
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Writing the outgoing queue to disk");
  }
}

void TOutboundRecordWriter::Write(TRecordOutcome outcome) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ && !writing_; });
  pending_ = std::move(outcome);
  lock.unlock();
  changed_.notify_all();
}

void TOutboundRecordWriter::WaitWritten() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ && !writing_; });
}

void TOutboundRecordWriter::CloseLater(platform::UniqueFd Fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_.push_back(std::move(Fd));
}

void TOutboundRecordWriter::Run() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_.has_value() || stop_; });
    if (!pending_) return;  // stopped with nothing left to write; closing_ goes with the writer
    const TRecordOutcome outcome = std::move(*pending_);
    pending_.reset();
    std::vector<platform::UniqueFd> closing = std::move(closing_);
    closing_.clear();
    writing_ = true;
    lock.unlock();
    WriteOne(outcome);
    lock.lock();
    writing_ = false;
    lock.unlock();
    changed_.notify_all();
    closing.clear();  // each close may linger until its server has the QUIT
    if (unflushed_ >= kFlushEvery) FlushWritten();
  }
}

void TOutboundRecordWriter::FlushWritten() {
  try {
    messages_->Flush();
    unflushed_ = 0;
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Writing the outgoing queue to disk");
  }
}

// A record that cannot be written as the pass left it leaves the queue
// (STATUS 0), as any failure after its message was built does.
void TOutboundRecordWriter::WriteOne(const TRecordOutcome& outcome) {
  try {
    if (!GoToRecord(*messages_, outcome.id, outcome.recNo)) return;
    WriteLines(outcome);
  } catch (const std::exception& e) {
    WriteLog(kLogISP, e.what());
    messages_->ReleaseLocks();
    try {
      End();
    } catch (const std::exception&) {
      messages_->ReleaseLocks();
      LogCaught(kLogISP, "Taking message " + std::to_string(outcome.id) + " out of the outgoing queue");
    }
  }
}

namespace {

// The outcome of the pass for a line still waiting, or the line as it is
// when the pass did not handle it; each outcome is taken once.
std::string OutcomeOf(const std::string& line, const std::vector<TRecipientOutcome>& outcomes,
                      std::vector<bool>& taken) {
  TRecInfo info;
  if (ParseRecLine(line, info) != 0) return line;
  const std::string waiting = MakeRecipientLine(info.Name, info.SndType, info.Org, kStatusReady, info.MailSystem,
                                                info.Address, info.LocalOK);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (taken[i] || outcomes[i].waiting != waiting) continue;
    taken[i] = true;
    return outcomes[i].now;
  }
  return line;
}

}  // namespace

// TOREC again from the record as it stands now, under its lock: the local
// and fax lines as they are (local delivery may have marked them
// meanwhile), then the Internet lines in their order, those the pass
// handled with their new status and those that ended in earlier passes as
// they are.
void TOutboundRecordWriter::WriteLines(const TRecordOutcome& outcome) {
  messages_->LockCurrent();
  std::vector<std::string> lines;
  std::vector<std::string> internet;
  std::vector<bool> taken(outcome.internetLines.size(), false);
  for (const std::string& line : messages_->MemoLines(col::msg::kToRec)) {
    if (line.find(kLocalMark) != std::string::npos || line.find(kFaxMark) != std::string::npos)
      lines.push_back(line);
    else if (line.find(kReadyMark) == std::string::npos)
      internet.push_back(line);
    else
      internet.push_back(OutcomeOf(line, outcome.internetLines, taken));
  }
  lines.insert(lines.end(), internet.begin(), internet.end());
  for (std::size_t i = 0; i < taken.size(); ++i)
    if (!taken[i]) lines.push_back(outcome.internetLines[i].now);
  const bool waiting = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(kReadyMark) != std::string::npos;
  });
  messages_->SetText(col::msg::kToRec, JoinMemoLinesCr(lines));
  if (!waiting) messages_->SetInteger(col::msg::kStatus, 0);
  Written();
}

void TOutboundRecordWriter::End() {
  messages_->LockCurrent();
  messages_->SetInteger(col::msg::kStatus, 0);
  Written();
}

void TOutboundRecordWriter::Written() {
  messages_->Unlock();
  ++unflushed_;
}

}  // namespace qp
