// Streaming data phase of the SMTP session.
#include "server/smtp/SmtpDataReceiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/FullDisk.h"
#include "server/host/SessionLine.h"

namespace qp {
namespace {

// The mark includes the CR LF before the dot; matched_ starts at 2 to count the CR LF that ended
// the DATA line.
constexpr std::string_view kEndMark = "\r\n.\r\n";
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

TSmtpDataReceiver::TSmtpDataReceiver(TQelSocket& socket, int spoolFd, std::string trace,
                                     HeaderEdit edit, std::uint64_t maxBytes)
    : socket_(socket),
      spoolFd_(spoolFd),
      header_(std::move(trace)),
      traceSize_(header_.size()),
      edit_(std::move(edit)),
      maxBytes_(maxBytes) {}

TDataOutcome TSmtpDataReceiver::Receive(int timeoutSeconds, int totalSeconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<char> buffer(kChunkSize);
  const Clock::time_point endBy = Clock::now() + std::chrono::seconds(totalSeconds);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= endBy) {
      outcome_.kind = TDataOutcome::Kind::kExpired;
      return outcome_;
    }
    // Each wait ends at the earlier of the per-wait timeout and the overall deadline.
    const Clock::time_point deadline = std::min(now + std::chrono::seconds(timeoutSeconds), endBy);
    SocketWait wait = WaitSessionReadable(socket_, deadline);
    // A timeout that reached the overall deadline loops back so the check at the top reports
    // kExpired rather than kLost.
    if (wait == SocketWait::kTimedOut && deadline == endBy) continue;  // expired: said above
    if (wait != SocketWait::kReady) break;
    int fd = socket_.Handle();
    // Peeking first leaves any bytes after the end mark in the socket for the command loop.
    ssize_t peeked = ReceiveSession(fd, buffer.data(), buffer.size(), MSG_PEEK);
    if (peeked <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(peeked));
    std::size_t take = ScanForEnd(chunk);
    bool ended = take != std::string_view::npos;
    if (!ended) take = chunk.size();
    // Only the peeked bytes up to the mark are consumed; a short read counts as a lost connection.
    if (ReceiveSession(fd, buffer.data(), take, 0) != static_cast<ssize_t>(take)) break;
    Take(std::string_view(buffer.data(), take), ended);
    if (ended) {
      // Size and write failures are reported only after the end mark, so the client stays in step;
      // the size bound takes precedence.
      if (outcome_.bytes > maxBytes_)
        outcome_.kind = TDataOutcome::Kind::kTooLarge;
      else if (outcome_.writeError != 0)
        outcome_.kind = TDataOutcome::Kind::kWriteFailed;
      else
        outcome_.kind = TDataOutcome::Kind::kReceived;
      return outcome_;
    }
  }
  outcome_.kind = TDataOutcome::Kind::kLost;
  return outcome_;
}

std::size_t TSmtpDataReceiver::ScanForEnd(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    // On a mismatch, a CR restarts the match at 1 because it may open a new mark: in
    // "\r\n\r\n.\r\n" the second CR resets matched_ from 2 to 1.
    if (c == kEndMark[static_cast<std::size_t>(matched_)])
      ++matched_;
    else
      matched_ = c == '\r' ? 1 : 0;
    if (matched_ == static_cast<int>(kEndMark.size())) return i + 1;
  }
  return std::string_view::npos;
}

void TSmtpDataReceiver::Take(std::string_view chunk, bool ended) {
  outcome_.bytes += chunk.size();
  // The count is of raw bytes; once it passes the bound, the gathered header is freed and nothing
  // further is normalised or written.
  if (outcome_.bytes > maxBytes_) {
    // Read on to the end mark, keeping nothing.
    std::string().swap(header_);
    headerDone_ = true;
    return;
  }
  // The data is stored in transmission form: lines the client ended with a
  // bare CR or LF become lines like any other before the header edit sees
  // them, so the edit finds every header line and the file, its listing and
  // what RETR sends of it agree.
  std::string text;
  normalizer_.Feed(chunk, text);
  // At the end mark the normaliser releases whatever it still holds.
  if (ended) normalizer_.Finish(text);
  if (headerDone_) {
    Write(text);
    return;
  }
  // The search backs up three bytes so that a blank line split across chunks is still found, but
  // it never starts inside the trace block.
  std::size_t searchFrom = header_.size() >= traceSize_ + 3 ? header_.size() - 3 : traceSize_;
  header_.append(text);
  std::string_view data = std::string_view(header_).substr(traceSize_);
  if (data.rfind("\r\n", 0) == 0) {
    FinishHeader(traceSize_, traceSize_);  // no header lines at all
    return;
  }
  std::size_t blank = header_.find("\r\n\r\n", searchFrom);
  if (blank != std::string::npos) {
    // headerEnd keeps the last header line's CR LF; the blank line's CR LF starts the rest, which
    // is written after the edited text.
    FinishHeader(blank + 2, blank + 2);
    return;
  }
  if (ended) {
    // Header lines only: the end line is not one of them.
    std::size_t endLine = header_.size() - 3;
    FinishHeader(endLine, endLine);
    return;
  }
  if (header_.size() - traceSize_ > kSmtpMaxHeaderBytes) {
    std::size_t lastLine = header_.rfind("\r\n");
    // The cut falls after the last complete line; with no line break past the trace block, the
    // edit sees only the trace block.
    std::size_t cut = lastLine == std::string::npos || lastLine < traceSize_ ? traceSize_ : lastLine + 2;
    FinishHeader(cut, cut);
  }
}

void TSmtpDataReceiver::FinishHeader(std::size_t headerEnd, std::size_t restStart) {
  headerDone_ = true;
  std::string edited = edit_(std::string_view(header_).substr(0, headerEnd));
  Write(edited);
  Write(std::string_view(header_).substr(restStart));
  // Swapping with an empty string releases the header's memory, not just its contents.
  std::string().swap(header_);
}

void TSmtpDataReceiver::Write(std::string_view bytes) {
  // Partial writes are resumed and EINTR is retried; after the first error this and every later
  // Write does nothing.
  while (!bytes.empty() && outcome_.writeError == 0) {
    ssize_t wrote = platform::DiskWrite(spoolFd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      outcome_.writeError = errno;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace qp
