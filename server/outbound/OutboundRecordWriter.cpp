// The outbound pass's record writer thread.
#include "server/outbound/OutboundRecordWriter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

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
  CloseAll(closing_);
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

void TOutboundRecordWriter::CloseLater(platform::UniqueFd Fd, bool sayQuit) {
  std::unique_lock<std::mutex> lock(mutex_);
  closing_.push_back({std::move(Fd), sayQuit});
  if (closing_.size() < kCloseBatch) return;
  lock.unlock();
  changed_.notify_all();
}

namespace {

// The QUIT goes out whole at once or not at all: a server that takes no
// six bytes is closed on without it.
void SayQuit(int fd) {
  static constexpr std::string_view kQuit = "QUIT\r\n";
  ::send(fd, kQuit.data(), kQuit.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Reads (and drops) what the server still says until it closes the
// connection, or until deadline.
void AwaitServerClose(int fd, std::chrono::steady_clock::time_point deadline) {
  char drop[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// The dotted address of the peer of a connection; empty when it has none.
std::string PeerAddress(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "";
}

}  // namespace

void TOutboundRecordWriter::TClosing::SayQuitOnce() {
  if (!sayQuit || quitSaid) return;
  SayQuit(fd.get());
  quitSaid = true;
}

// Each close may linger until its server has the QUIT.
void TOutboundRecordWriter::CloseAll(std::vector<TClosing>& closing) {
  for (TClosing& ending : closing) ending.SayQuitOnce();
  closing.clear();
}

void TOutboundRecordWriter::QuitWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TClosing& connection : closing_) connection.SayQuitOnce();
}

void TOutboundRecordWriter::EndWaiting(const std::string& address, std::chrono::milliseconds bound) {
  std::vector<TClosing> ending;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !endingTaken_; });
    auto toAddress = std::stable_partition(closing_.begin(), closing_.end(), [&](const TClosing& connection) {
      return PeerAddress(connection.fd.get()) != address;
    });
    std::move(toAddress, closing_.end(), std::back_inserter(ending));
    closing_.erase(toAddress, closing_.end());
  }
  for (TClosing& connection : ending) connection.SayQuitOnce();
  // A connection closed without a QUIT (one opened ahead whose server had
  // not spoken) is not awaited: its server has no reason to close.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (TClosing& connection : ending)
    if (connection.sayQuit) AwaitServerClose(connection.fd.get(), deadline);
}

void TOutboundRecordWriter::Run() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_.has_value() || stop_ || closing_.size() >= kCloseBatch; });
    std::vector<TClosing> closing = std::move(closing_);
    closing_.clear();
    if (!pending_) {
      const bool stopped = stop_;
      EndTaken(lock, closing);
      if (stopped) return;
      continue;
    }
    const TRecordOutcome outcome = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    lock.unlock();
    WriteOne(outcome);
    lock.lock();
    writing_ = false;
    EndTaken(lock, closing);
    if (unflushed_ >= kFlushEvery) FlushWritten();
  }
}

// Ends the connections the writer took (the lock held on entry, released
// on return).  EndWaiting waits meanwhile: by the time it looks, each
// connection the writer took has had its QUIT.
void TOutboundRecordWriter::EndTaken(std::unique_lock<std::mutex>& lock, std::vector<TClosing>& closing) {
  endingTaken_ = !closing.empty();
  lock.unlock();
  changed_.notify_all();
  if (closing.empty()) return;
  CloseAll(closing);
  lock.lock();
  endingTaken_ = false;
  lock.unlock();
  changed_.notify_all();
}

void TOutboundRecordWriter::FlushWritten() {
  try {
    messages_->Flush();
    unflushed_ = 0;
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Writing the outgoing queue to disk");
    failed_ = true;
  }
}

namespace {

bool Waiting(const std::string& line) { return line.find(kReadyMark) != std::string::npos; }

}  // namespace

// A record that cannot be written as the pass left it stops the pass's
// sending.  It leaves the queue (STATUS 0), as any failure after its
// message was built does, when none of its recipients still waits; one
// whose recipients wait stays queued as it was, to be sent again rather
// than lost.
void TOutboundRecordWriter::WriteOne(const TRecordOutcome& outcome) {
  try {
    if (!GoToRecord(*messages_, outcome.id, outcome.recNo)) return;
    WriteLines(outcome);
    return;
  } catch (const std::exception& e) {
    WriteLog(kLogISP, e.what());
    messages_->ReleaseLocks();
  }
  failed_ = true;
  WriteLog(kLogISP, "The outcome of message " + std::to_string(outcome.id) +
                        " could not be written: no further message is sent in this pass.");
  if (std::any_of(outcome.internetLines.begin(), outcome.internetLines.end(),
                  [](const TRecipientOutcome& line) { return Waiting(line.now); }))
    return;
  try {
    End();
  } catch (const std::exception&) {
    messages_->ReleaseLocks();
    LogCaught(kLogISP, "Taking message " + std::to_string(outcome.id) + " out of the outgoing queue");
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
    else if (!Waiting(line))
      internet.push_back(line);
    else
      internet.push_back(OutcomeOf(line, outcome.internetLines, taken));
  }
  lines.insert(lines.end(), internet.begin(), internet.end());
  for (std::size_t i = 0; i < taken.size(); ++i)
    if (!taken[i]) lines.push_back(outcome.internetLines[i].now);
  const bool waiting = std::any_of(lines.begin(), lines.end(), Waiting);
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
