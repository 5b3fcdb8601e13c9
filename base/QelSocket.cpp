// TQelSocket over POSIX sockets.  Reads and sends wait with poll() in
// slices of 100 ms so that the abort flag and the time-outs (the receive and
// send time-outs and the completion bound of a line arriving in pieces) are
// honoured without signals; the descriptor itself stays blocking, and sends
// and read-ahead receives ask not to block (MSG_DONTWAIT) so that a full
// send buffer, or a readiness that came to nothing, is waited for by poll().
#include "base/QelSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <vector>

#include "base/TransferPace.h"
#include "platform/WinsockErrors.h"

namespace qp {

namespace {

using platform::kWsaEConnReset;
using platform::kWsaEIntr;
using platform::kWsaETimedOut;
using platform::kWsaEWouldBlock;
using platform::kWsaHostNotFound;
using platform::lastWinsockError;

constexpr std::chrono::milliseconds kPollSlice{100};
// The end of a multi-line reply: a line that holds only a dot.  Any other
// arrangement of dots, CRs and LFs is message data: a lone CR or LF is not
// a line end, so it cannot end the message and let the rest of it pose as
// the replies to our next commands.
constexpr std::string_view kEndOfData = "\r\n.\r\n";

// Whether data of total bytes, whose last bytes are tail, ends with the
// end-of-data mark already (a data of nothing but ".\r\n" does too).
bool endsWithEndOfData(std::string_view tail, std::uint64_t total) {
  return tail.ends_with(kEndOfData) || (total == 3 && tail == ".\r\n");
}

// A dotted IPv4 address (four decimal parts) or a name resolved to its
// first IPv4 address.  Returns 0 or a Winsock error number.
int resolveHost(const std::string& host, in_addr& addr) {
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    int err = platform::winsockErrorFromAddrInfo(rc);
    return err == 0 ? kWsaHostNotFound : err;
  }
  addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return 0;
}

std::string dotted(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

void setIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

int TQelSocket::ResolveAddress(const std::string& Host, std::string& Address) {
  in_addr addr{};
  const int err = resolveHost(Host, addr);
  if (err == 0) Address = dotted(addr);
  return err;
}

TQelSocket::TQelSocket() = default;

TQelSocket::~TQelSocket() {
  if (handle_ != -1) ::close(handle_);
}

void TQelSocket::recordErrno() { lastError_ = lastWinsockError(); }

namespace {

// A socket with the options Connect gives it, not blocking; -1 when none
// could be made (errno set).
int newSocket(bool UDP) {
  int fd = ::socket(AF_INET, (UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  linger lingerOn{1, 1};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn);
  // Keep-alive stays off, as a new socket has it.
  setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  return fd;
}

// Starts the connect of fd to addr: 0 when it is done, EINPROGRESS while
// it is under way, else the errno of its failure.
int beginConnect(int fd, const in_addr& addr, int Port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(Port));
  peer.sin_addr = addr;
  return ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 ? 0 : errno;
}

}  // namespace

bool TQelSocket::Connect(const std::string& Host, int Port, bool UDP, int Timeout) {
  Close();
  lineTooLong_ = false;
  tail_.clear();
  in_addr addr{};
  if (int err = resolveHost(Host, addr); err != 0) {
    lastError_ = err;
    throw ESocketError(std::to_string(err));
  }
  // Made without blocking, so that the time-out bounds the connect as well;
  // it blocks again once connected.
  const int fd = newSocket(UDP);
  if (fd < 0) {
    recordErrno();
    return false;
  }
  const int started = beginConnect(fd, addr, Port);
  if (started != 0 && started != EINPROGRESS) {
    ::close(fd);
    lastError_ = platform::winsockErrorFromErrno(started);
    throw ESocketError(std::to_string(lastError_));
  }
  finishConnect(fd, UDP, Timeout, started == EINPROGRESS);
  return true;
}

platform::UniqueFd TQelSocket::StartConnect(const std::string& Address, int Port) {
  in_addr addr{};
  if (inet_pton(AF_INET, Address.c_str(), &addr) != 1) return {};
  platform::UniqueFd fd(newSocket(false));
  if (!fd.valid()) return {};
  const int started = beginConnect(fd.get(), addr, Port);
  if (started != 0 && started != EINPROGRESS) return {};
  return fd;
}

void TQelSocket::CompleteConnect(platform::UniqueFd Fd, int Timeout) {
  Close();
  lineTooLong_ = false;
  tail_.clear();
  finishConnect(Fd.release(), false, Timeout, true);
}

void TQelSocket::finishConnect(int fd, bool UDP, int Timeout, bool pending) {
  handle_ = fd;
  receiveTimeout_ = std::max(Timeout, 0);
  sendTimeout_ = receiveTimeout_;
  int err = 0;
  Clock::time_point deadline = receiveDeadline();
  while (pending) {
    if (Aborted()) {
      err = kWsaEIntr;
      break;
    }
    auto slice = std::min<Clock::duration>(kPollSlice, deadline - Clock::now());
    if (slice <= Clock::duration::zero()) {
      err = kWsaETimedOut;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      err = lastWinsockError();
      break;
    }
    if (rc == 0) continue;
    int soError = 0;
    socklen_t len = sizeof soError;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    err = platform::winsockErrorFromErrno(soError);
    break;
  }
  if (err == 0 && fcntl(fd, F_SETFL, 0) != 0) err = lastWinsockError();
  readAhead_ = !UDP;
  if (err != 0) {
    ::close(fd);
    handle_ = -1;
    lastError_ = err;
    throw ESocketError(std::to_string(err));
  }
  connected_ = true;
}

bool TQelSocket::Listen(int Port, bool UDP) {
  Close();
  // Made without blocking, so that the time-out bounds the connect as well;
  // it blocks again once connected.
  int fd = ::socket(AF_INET, (UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    recordErrno();
    return false;
  }
  handle_ = fd;
  connected_ = true;
  // Without it a restarted server could not bind while old connections of
  // its port linger in TIME_WAIT.
  setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(Port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // A datagram socket only binds: it has no connections to listen for.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (!UDP && ::listen(fd, 5) != 0)) {
    recordErrno();
    int err = lastError_;
    Close();
    lastError_ = err;
    return false;
  }
  return true;
}

int TQelSocket::Accept() {
  if (handle_ == -1) {
    lastError_ = platform::kWsaENotSock;
    return -1;
  }
  WaitResult ready = waitReadable(Clock::time_point::max());
  if (ready == WaitResult::kAborted) {
    lastError_ = kWsaEIntr;
    return -1;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(handle_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    recordErrno();
    return -1;
  }
  peerAddress_ = dotted(peer.sin_addr);
  return fd;
}

void TQelSocket::Attach(int Handle, bool FatalErrors) {
  if (handle_ != -1 && handle_ != Handle) Close();
  handle_ = Handle;
  connected_ = Handle != -1;
  fatalErrors_ = FatalErrors;
  receiveTimeout_ = 0;
  sendTimeout_ = 0;
  lineTooLong_ = false;
  readAhead_ = false;
  inbox_.clear();
  tail_.clear();
}

void TQelSocket::Close() {
  if (handle_ != -1) {
    lastCount_ = ::close(handle_);
    if (lastCount_ != 0) recordErrno();
  }
  handle_ = -1;
  connected_ = false;
  inbox_.clear();
}

int TQelSocket::Detach() {
  const int handle = handle_;
  handle_ = -1;
  connected_ = false;
  inbox_.clear();
  return handle;
}

void TQelSocket::SetReceiveTimeout(int Seconds) { receiveTimeout_ = std::max(Seconds, 0); }

void TQelSocket::SetSendTimeout(int Seconds) { sendTimeout_ = std::max(Seconds, 0); }

TQelSocket::Clock::time_point TQelSocket::receiveDeadline() const {
  if (receiveTimeout_ <= 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::seconds(receiveTimeout_);
}

bool TQelSocket::readableNow() const {
  pollfd p{handle_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TQelSocket::WaitResult TQelSocket::waitReadable(Clock::time_point deadline) {
  while (true) {
    if (Aborted()) return WaitResult::kAborted;
    Clock::duration slice = kPollSlice;
    if (deadline != Clock::time_point::max()) {
      Clock::duration left = deadline - Clock::now();
      // Data that is already waiting when the time is up is still taken.
      if (left <= Clock::duration::zero()) return readableNow() ? WaitResult::kReady : WaitResult::kTimedOut;
      slice = std::min(slice, left);
    }
    pollfd p{handle_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(
                               std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc > 0) return WaitResult::kReady;
    if (rc < 0 && errno != EINTR) return WaitResult::kError;
  }
}

void TQelSocket::failReceive(int winsockError) {
  lastError_ = winsockError;
  bool wouldBlock = winsockError == kWsaEWouldBlock || winsockError == kWsaETimedOut;
  if (fatalErrors_ || !wouldBlock) Close();
}

bool TQelSocket::ReadLine(std::string& Line) {
  Line.clear();
  return readLineUntil(Line, Clock::duration::max(), Clock::time_point::max());
}

// Shows in Bytes what has arrived and is not yet taken, waiting until
// deadline when nothing has.  A socket that reads ahead receives a block
// into its store; one that does not peeks, so that the descriptor keeps
// whatever the caller will not take.  A failed receive or a closed
// connection is dealt with here (kFailed).
TQelSocket::Arrival TQelSocket::arrived(Clock::time_point deadline, std::string_view& Bytes) {
  if (readAhead_ && !inbox_.empty()) {
    Bytes = inbox_;
    return Arrival::kBytes;
  }
  while (true) {
    switch (waitReadable(deadline)) {
      case WaitResult::kReady:
        break;
      case WaitResult::kAborted:
        return Arrival::kAborted;
      case WaitResult::kTimedOut:
        return Arrival::kTimedOut;
      case WaitResult::kError:
        failReceive(lastWinsockError());
        return Arrival::kFailed;
    }
    char block[kReadAheadSize];
    ssize_t n = readAhead_ ? ::recv(handle_, block, sizeof block, MSG_DONTWAIT)
                           : ::recv(handle_, peeked_, sizeof peeked_, MSG_PEEK);
    if (n < 0 && (errno == EINTR || (readAhead_ && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    lastCount_ = n;
    if (n < 0) {
      failReceive(lastWinsockError());
      return Arrival::kFailed;
    }
    if (n == 0) {  // the peer closed the connection
      Close();
      return Arrival::kFailed;
    }
    if (readAhead_) {
      inbox_.append(block, static_cast<std::size_t>(n));
      Bytes = inbox_;
    } else {
      Bytes = std::string_view(peeked_, static_cast<std::size_t>(n));
    }
    return Arrival::kBytes;
  }
}

// Takes the first Count bytes of what arrived() showed (the caller has
// used them already); false, the socket failed, when they cannot be had.
bool TQelSocket::take(std::size_t Count) {
  if (readAhead_) {
    inbox_.erase(0, Count);
    return true;
  }
  ssize_t received = ::recv(handle_, peeked_, Count, MSG_WAITALL);
  lastCount_ = received;
  if (received == static_cast<ssize_t>(Count)) return true;
  failReceive(received < 0 ? lastWinsockError() : kWsaEConnReset);
  return false;
}

// Appends to Line until a CR LF ends it.  The first byte is waited for as
// the receive time-out says; once the first piece of a line is in, its
// completion is also bounded by pieceBound, counted from that piece's
// arrival (the socket then stays open).  lineDeadline bounds the whole
// line, its first byte included; passing it closes the socket as a receive
// time-out does.
bool TQelSocket::readLineUntil(std::string& Line, Clock::duration pieceBound, Clock::time_point lineDeadline) {
  lineTooLong_ = false;
  Clock::time_point pieceDeadline = Clock::time_point::max();
  while (true) {
    if (!connected_ || handle_ == -1) return false;
    if (!Line.empty() && pieceDeadline == Clock::time_point::max() && pieceBound != Clock::duration::max())
      pieceDeadline = Clock::now() + pieceBound;
    Clock::time_point deadline = std::min(receiveDeadline(), lineDeadline);
    bool piecewise = !Line.empty() && pieceDeadline < deadline;
    if (piecewise) deadline = pieceDeadline;
    if (lineDeadline < deadline) {
      deadline = lineDeadline;
      piecewise = false;
    }
    std::string_view chunk;
    switch (arrived(deadline, chunk)) {
      case Arrival::kBytes:
        break;
      case Arrival::kAborted:
      case Arrival::kFailed:
        return false;
      case Arrival::kTimedOut:
        if (piecewise) {
          lastError_ = kWsaETimedOut;
          return false;
        }
        failReceive(kWsaETimedOut);
        return false;
    }
    std::size_t count = chunk.size();
    std::size_t textLength = chunk.size();
    bool whole = false;
    if (!Line.empty() && Line.back() == '\r' && chunk.front() == '\n') {
      // The CR LF was split between two reads.
      Line.pop_back();
      count = 1;
      textLength = 0;
      whole = true;
    } else if (std::size_t end = chunk.find("\r\n"); end != std::string_view::npos) {
      count = end + 2;
      textLength = end;
      whole = true;
    }
    Line.append(chunk.data(), textLength);
    if (!take(count)) return false;
    // A trailing CR may still be half of a split CR LF, hence the + 1.
    if (Line.size() > kMaxLineLength + (whole ? 0 : 1)) {
      lineTooLong_ = true;
      lastError_ = platform::kWsaENoBufs;
      Close();
      return false;
    }
    if (whole) return true;
  }
}

bool TQelSocket::WaitForLine(std::string& Line, int Seconds) {
  Line.clear();
  if (Seconds < 1) return false;
  return readLineUntil(Line, std::chrono::seconds(Seconds), Clock::time_point::max());
}

bool TQelSocket::WaitForWholeLine(std::string& Line, int Seconds) {
  return WaitForLineBy(Line, Seconds, Clock::now() + std::chrono::seconds(Seconds));
}

bool TQelSocket::WaitForLineBy(std::string& Line, int Seconds, Clock::time_point Deadline) {
  Line.clear();
  if (Seconds < 1) return false;
  return readLineUntil(Line, std::chrono::seconds(Seconds), Deadline);
}

std::string TQelSocket::WaitLine(int Seconds) {
  std::string line;
  WaitForLine(line, Seconds);
  lastLine_ = line;
  return line;
}

bool TQelSocket::readToSink(std::ostream& Stream, int Timeout, std::uint64_t maxBytes) {
  if (Timeout > 900) Timeout = 9;
  SetReceiveTimeout(Timeout);
  // The time-out bounds each receive; the reply as a whole keeps a floor on
  // its rate, so that a peer sending a byte now and then cannot stretch it.
  TTransferPace pace(std::chrono::seconds(receiveTimeout_), Clock::now());
  tooLarge_ = false;
  writeError_ = 0;
  std::uint64_t taken = 0;
  // The reply line before the data has just ended: a dot line may come first.
  tail_ = "\r\n";
  while (true) {
    if (!connected_ || handle_ == -1) return false;
    std::string_view chunk;
    switch (arrived(pace.NextDeadline(), chunk)) {
      case Arrival::kBytes:
        if (pace.Arrived(chunk.size(), Clock::now())) break;
        failReceive(kWsaETimedOut);
        return false;
      case Arrival::kAborted:
      case Arrival::kFailed:
        return false;
      case Arrival::kTimedOut:
        failReceive(kWsaETimedOut);
        return false;
    }
    // Only the bytes up to the mark are taken: whatever follows it stays
    // for the next read.
    const std::size_t kept = tail_.size();
    tail_.append(chunk);
    const std::size_t mark = tail_.find(kEndOfData);
    const std::size_t count = mark == std::string::npos ? chunk.size() : mark + kEndOfData.size() - kept;
    if (maxBytes > 0 && taken + count > maxBytes) {
      tooLarge_ = true;
      return false;
    }
    taken += count;
    errno = 0;
    Stream.write(chunk.data(), static_cast<std::streamsize>(count));
    if (!Stream) {
      // The rest of the reply stays unread: the dialogue is out of step.
      writeError_ = errno != 0 ? errno : EIO;
      return false;
    }
    if (!take(count)) return false;
    if (mark != std::string::npos) return true;
    // Keep what could be the start of a mark split across receives.
    if (tail_.size() > kEndOfData.size()) tail_.erase(0, tail_.size() - kEndOfData.size());
  }
}

bool TQelSocket::ReadToStream(std::ostream& Stream, int Timeout, std::uint64_t MaxBytes) {
  bool done = readToSink(Stream, Timeout, MaxBytes);
  if (writeError_ != 0) return false;
  errno = 0;
  Stream.flush();
  if (Stream) return done;
  writeError_ = errno != 0 ? errno : EIO;
  return false;
}

bool TQelSocket::ReadToFile(const std::string& FileName, int Timeout, std::uint64_t MaxBytes) {
  std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
  if (!file) throw ESocketError("Error creating file: " + FileName);
  bool done = readToSink(file, Timeout, MaxBytes);
  if (writeError_ != 0) return false;
  errno = 0;
  file.flush();
  file.close();
  if (!file.fail()) return done;
  writeError_ = errno != 0 ? errno : EIO;
  return false;
}

TQelSocket::WaitResult TQelSocket::waitWritable(Clock::time_point deadline) {
  while (true) {
    if (Aborted()) return WaitResult::kAborted;
    Clock::duration slice = kPollSlice;
    if (deadline != Clock::time_point::max()) {
      Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return WaitResult::kTimedOut;
      slice = std::min(slice, left);
    }
    pollfd p{handle_, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(
                               std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc > 0) return WaitResult::kReady;
    if (rc < 0 && errno != EINTR) return WaitResult::kError;
  }
}

void TQelSocket::failSend(int winsockError) {
  Close();
  lastError_ = winsockError;
}

// The send time-out counts from the last progress: a slow peer that keeps
// taking bytes is served to the end, one that takes none for that long is
// given up.
bool TQelSocket::sendAll(const char* data, std::size_t size) {
  auto stallDeadline = [this] {
    return sendTimeout_ <= 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(sendTimeout_);
  };
  Clock::time_point deadline = stallDeadline();
  while (size > 0 && connected_) {
    if (Aborted()) {
      failSend(kWsaEIntr);
      return false;
    }
    ssize_t sent = ::send(handle_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    lastCount_ = sent;
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      deadline = stallDeadline();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      switch (waitWritable(deadline)) {
        case WaitResult::kReady: continue;
        case WaitResult::kTimedOut: failSend(kWsaETimedOut); return false;
        case WaitResult::kAborted: failSend(kWsaEIntr); return false;
        case WaitResult::kError: failSend(lastWinsockError()); return false;
      }
    }
    if (sent < 0) recordErrno();
    failSend(lastError_);
    return false;
  }
  return size == 0;
}

void TQelSocket::SendString(std::string_view S) {
  if (!connected_ || handle_ == -1) return;
  sendAll(S.data(), S.size());
}

void TQelSocket::SendLine(std::string_view S) {
  std::string line;
  line.reserve(S.size() + 2);
  line.append(S);
  line.append("\r\n");
  SendString(line);
}

void TQelSocket::SendFile(const std::string& FileName) {
  std::ifstream file(FileName, std::ios::binary);
  if (!file) throw ESocketError("Cannot open file " + FileName);
  std::vector<char> block(kSendBlockSize);
  while (connected_) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize n = file.gcount();
    if (n <= 0) break;
    SendString(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

void TQelSocket::SendFileTop(const std::string& FileName, int N) {
  std::ifstream file(FileName, std::ios::binary);
  if (!file) throw ESocketError("Cannot open file " + FileName);
  SendStreamTop(file, N);
}

void TQelSocket::SendStreamTop(std::istream& file, int N) {

  // The last bytes sent and their total, to tell whether the data already
  // ends with its end-of-data mark.
  std::string sentTail;
  std::uint64_t sentTotal = 0;
  auto send = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    SendString(bytes);
    sentTotal += bytes.size();
    sentTail.append(bytes);
    if (sentTail.size() > kEndOfData.size()) sentTail.erase(0, sentTail.size() - kEndOfData.size());
  };

  enum class Phase { kHeader, kBody, kWhole };
  Phase phase = N < 0 ? Phase::kWhole : Phase::kHeader;
  std::string headerWindow;  // the last four header bytes
  long linesLeft = N;
  std::vector<char> storage(kSendBlockSize);
  char* const block = storage.data();
  while (connected_) {
    file.read(block, static_cast<std::streamsize>(storage.size()));
    std::size_t n = static_cast<std::size_t>(file.gcount());
    if (n == 0) break;
    std::size_t cut = 0;  // bytes of this block up to the stop point
    for (std::size_t i = 0; i < n && phase != Phase::kWhole && cut == 0; ++i) {
      char c = block[i];
      if (phase == Phase::kHeader) {
        headerWindow.push_back(c);
        if (headerWindow.size() > 4) headerWindow.erase(0, 1);
        if (headerWindow == "\r\n\r\n") {
          if (linesLeft == 0) cut = i + 1;
          phase = Phase::kBody;
        }
      } else if (c == '\n' && --linesLeft == 0) {
        cut = i + 1;
      }
    }
    if (cut == 0) {
      send(std::string_view(block, n));
      continue;
    }
    send(std::string_view(block, cut));
    bool more = cut < n || file.peek() != std::char_traits<char>::eof();
    if (more || N == 0) {
      SendString(".\r\n");
      return;
    }
    break;  // the body had exactly N lines: it went whole
  }
  if (!connected_) return;
  if (!endsWithEndOfData(sentTail, sentTotal)) SendString(kEndOfData);
}

void TQelSocket::SendMessageText(std::string Text) {
  if (!endsWithEndOfData(Text, Text.size())) Text.append(kEndOfData);
  SendString(Text);
}

int TQelSocket::LocalPort() const {
  if (handle_ == -1) return 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

std::string TQelSocket::LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string result(name);
  if (result.size() > 100) result.resize(100);
  return result;
}

THostEnt TQelSocket::LocalHostEnt() {
  THostEnt entry;
  std::string name = LocalHostName();
  entry.Name = name;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return entry;
  if (result->ai_canonname != nullptr) entry.Name = result->ai_canonname;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    std::string address = dotted(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (std::find(entry.Addresses.begin(), entry.Addresses.end(), address) == entry.Addresses.end())
      entry.Addresses.push_back(address);
  }
  freeaddrinfo(result);
  return entry;
}

}  // namespace qp
