// The socket component.  The descriptor is non-blocking throughout; every
// wait is a poll in slices of 100 ms against the operation's deadline and
// the canceled flag (asynchronous mode: a pump of the thread's message
// queue until the hidden window has been told of readiness).
#include "inet/AgSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>

#include "inet/AgRas.h"
#include "mail/MailText.h"
#include "platform/DebugOutput.h"
#include "platform/WindowMessages.h"
#include "platform/WinsockErrors.h"

namespace qp {

namespace {

using namespace std::chrono_literals;
// Every wait runs in slices of this length, so Cancel and the deadline are noticed within 100 ms.
constexpr auto kSlice = 100ms;

// Notification messages of the hidden window and the socket events.
constexpr platform::UINT kMsgHostResolved = platform::WM_USER + 0x94;
constexpr platform::UINT kMsgServiceResolved = platform::WM_USER + 0x95;
constexpr platform::UINT kMsgSocketEvent = platform::WM_USER + 0x96;
constexpr unsigned kFdRead = 0x01;
constexpr unsigned kFdWrite = 0x02;
constexpr unsigned kFdConnect = 0x10;
constexpr unsigned kFdClose = 0x20;
constexpr const char* kWindowClass = "TagSocketWindow";

// A notification packs the error into the high 16 bits and the event into the low 16: code 5 with
// kFdConnect is 5 << 16 | 0x10, so ErrorOf gives 5 and EventOf gives 0x10.
unsigned ErrorOf(platform::LPARAM Value) { return static_cast<unsigned>(Value) >> 16 & 0xFFFF; }
unsigned EventOf(platform::LPARAM Value) { return static_cast<unsigned>(Value) & 0xFFFF; }

TagWinsock& Library() { return TagWinsock::Shared(); }

}  // namespace

// The asynchronous mode's hidden window, its flags and the watcher thread
// that turns the descriptor's readiness into window messages.
struct TagSocket::AsyncState {
  platform::HWND window = 0;
  // Set by Handle on the owner thread from window messages, cleared by ResetState; readable is
  // also cleared by readLineBy after each recv.
  bool connected = false, readable = false, writable = false, closed = false, error = false;
  unsigned errorCode = 0;
  // At most one read notice is outstanding: the watcher sets this when it posts one, and
  // readLineBy clears it after recv, which lets the watcher poll for input again.
  std::atomic<bool> readPosted{false};
  std::atomic<bool> stop{false};
  std::thread watcher;

  // A nonzero error is recorded for any of the three messages; only a socket event without an
  // error sets a readiness flag, so a failed connect sets error and errorCode but never connected.
  platform::LRESULT Handle(platform::UINT Message, platform::LPARAM Value) {
    if (ErrorOf(Value) != 0) {
      error = true;
      errorCode = ErrorOf(Value);
    }
    if (Message != kMsgSocketEvent || ErrorOf(Value) != 0) return 0;
    switch (EventOf(Value)) {
      case kFdRead: readable = true; break;
      case kFdWrite: writable = true; break;
      case kFdConnect: connected = true; break;
      case kFdClose: closed = true; break;
      default: break;
    }
    return 0;
  }

  // The watcher first polls for writability until the connect completes and posts it with SO_ERROR
  // in the high half, then polls for input only while no read notice is outstanding.
  void Watch(int Socket) {
    stop = false;
    watcher = std::thread([this, Socket, window = window] {
      bool connectPending = true;
      while (!stop) {
        pollfd p{Socket, static_cast<short>((readPosted ? 0 : POLLIN) | (connectPending ? POLLOUT : 0)), 0};
        const int rc = ::poll(&p, 1, static_cast<int>(kSlice.count()));
        // A poll timeout or failure just loops, so the stop flag is seen within one slice.
        if (rc <= 0) continue;
        if (connectPending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
          connectPending = false;
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(Socket, SOL_SOCKET, SO_ERROR, &error, &length);
          const unsigned code = static_cast<unsigned>(platform::winsockErrorFromErrno(error));
          platform::PostMessage(window, kMsgSocketEvent, static_cast<platform::WPARAM>(Socket),
                                static_cast<platform::LPARAM>(code << 16 | kFdConnect));
          continue;
        }
        if (!readPosted && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
          readPosted = true;
          platform::PostMessage(window, kMsgSocketEvent, static_cast<platform::WPARAM>(Socket), kFdRead);
          continue;
        }
        std::this_thread::sleep_for(10ms);  // hang-up already reported: wait for the reader
      }
    });
  }

  // Must be called before the descriptor is closed or this state destroyed, since the watcher
  // polls the descriptor and reads these flags.
  void StopWatching() {
    stop = true;
    if (watcher.joinable()) watcher.join();
  }
};

// owner_ is the constructing thread; Cancel compares against it to decide whether it may close the
// socket itself.
TagSocket::TagSocket() : owner_(std::this_thread::get_id()) {}

// The watcher is stopped before the window is destroyed and the descriptor closed; a failed
// transcript write is only logged, so the destructor never throws, and the library reference is
// dropped last.
TagSocket::~TagSocket() {
  stopWatcher();
  if (async_ && async_->window != 0) platform::DestroyWindow(async_->window);
  if (socket_ != -1) ::close(socket_);
  if (!TranscriptFile.empty()) {
    try {
      SaveListToFile(transcript_, TranscriptFile);
    } catch (const std::exception& e) {
      platform::OutputDebugString((std::string("TagSocket: transcript not written: ") + e.what()).c_str());
    }
  }
  SetWinsockLoaded(false);
}

bool TagSocket::WinsockLoaded() const { return Library().Loaded(); }

// holdsLibrary_ keeps Acquire and Release paired: repeating the same setting does nothing.
void TagSocket::SetWinsockLoaded(bool On) {
  if (On == holdsLibrary_) return;
  if (On)
    Library().Acquire();
  else
    Library().Release();
  holdsLibrary_ = On;
}

// Turning blocking off creates the hidden window and its state once; turning it back on keeps
// them, and waits then poll directly because blocking_ is checked first.
void TagSocket::SetBlocking(bool On) {
  blocking_ = On;
  if (On || async_) return;
  async_ = std::make_unique<AsyncState>();
  platform::RegisterClass(kWindowClass, [](platform::HWND Window, platform::UINT Message, platform::WPARAM W,
                                           platform::LPARAM L) { return platform::DefWindowProc(Window, Message, W, L); });
  AsyncState* state = async_.get();
  // The window procedure captures the raw state pointer, which stays valid while async_ owns the
  // state; only the three notification messages reach Handle.
  async_->window = platform::CreateWindow(
      kWindowClass, "", [state](platform::HWND Window, platform::UINT Message, platform::WPARAM W, platform::LPARAM L) {
        if (Message == kMsgHostResolved || Message == kMsgServiceResolved || Message == kMsgSocketEvent)
          return state->Handle(Message, L);
        return platform::DefWindowProc(Window, Message, W, L);
      });
}

// readPosted is left as is, so a read notice already posted is not repeated.
void TagSocket::ResetState() {
  canceled_ = false;
  peerClosed_ = false;
  if (!async_) return;
  async_->readable = async_->writable = async_->connected = async_->closed = async_->error = false;
  async_->errorCode = 0;
}

// The first three characters must all be digits: "250 OK" gives 250, "25x" and "25" give -1.
int TagSocket::ReplyCode(std::string_view Line) const {
  if (Line.size() < 3) return -1;
  int code = 0;
  for (char c : Line.substr(0, 3)) {
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Zero means no error and returns; OnError runs before the throw, and a connection reset also
// closes the socket first.
void TagSocket::RaiseWinsockError(int Code) {
  if (Code == 0) return;
  const std::string text = platform::winsockErrorText(Code);
  if (OnError) OnError(*this, Code, text);
  if (Code == platform::kWsaEConnReset) Disconnect();
  throw ESocketError(text);
}

void TagSocket::raiseTimedOut() {
  const std::string text = SocketString(kSockTimedOut);
  if (OnError) OnError(*this, kSockTimedOut, text);
  Disconnect();
  throw ETimedOutError(text);
}

void TagSocket::raiseCanceled() {
  if (OnError) OnError(*this, kSockCanceled, SocketString(kSockCanceled));
  Disconnect();
  throw ECanceledError();
}

// Cancel is checked before the deadline, so a canceled operation reports cancel even when its time
// has also run out.
void TagSocket::checkInterrupted(Clock::time_point Deadline) {
  if (canceled_) raiseCanceled();
  if (Clock::now() >= Deadline) raiseTimedOut();
}

void TagSocket::requireSocket() const {
  if (socket_ == -1) throw ESocketError(SocketString(kSockNotConnected));
}

void TagSocket::pumpMessages() { platform::ProcessPendingMessages(); }

// Waits until the socket is ready for Events, the deadline passes
// (ETimedOutError) or Cancel is called (ECanceledError).
TagSocket::Ready TagSocket::waitFor(short Events, Clock::time_point Deadline) {
  for (;;) {
    checkInterrupted(Deadline);
    if (socket_ == -1) return Ready::kClosedOrError;
    // The slice is the time left rounded up, kept between 1 ms and 100 ms: 250 ms left gives 100
    // ms, 0.3 ms left gives 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now());
    const auto slice = std::min<std::chrono::milliseconds>(kSlice, std::max(left, 1ms));
    // In asynchronous mode read readiness comes from the watcher's messages, not from polling
    // here; an error also counts as ready so recv reports it.
    if (!blocking_ && async_ && (Events & POLLIN)) {
      pumpMessages();
      if (async_->readable || async_->error) return Ready::kYes;
      platform::WaitMessage(slice);
      continue;
    }
    if (!blocking_) pumpMessages();
    pollfd p{socket_, Events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    // Readiness outside Events, such as a hang-up alone, yields kClosedOrError; a timeout or EINTR
    // loops back to the cancel and deadline check.
    if (rc > 0) return (p.revents & Events) ? Ready::kYes : Ready::kClosedOrError;
    if (rc < 0 && errno != EINTR) RaiseWinsockError(platform::lastWinsockError());
  }
}

// Only prepares the connection: dials RAS when set, resolves the host, picks the port and creates
// the descriptor; OpenConnection does the connect.
void TagSocket::Connect() {
  if (RAS != nullptr) RAS->Connect();
  if (OnOpen) OnOpen(*this);
  if (Server.empty()) throw ESocketError(SocketString(kSockServerRequired));
  auto socketCall = Library().Function<int(int, int, int)>("socket");  // 57011 unless loaded
  // "host:25" splits into host and port 25; without a colon the whole string is the host and the
  // port comes from ServiceName; a non-numeric port parses as 0.
  const std::size_t colon = Server.find(':');
  const std::string host = Server.substr(0, colon);
  char name[512] = {};
  // localHost_ falls back to the server's host when the local name cannot be read.
  localHost_ = Library().Function<int(char*, size_t)>("gethostname")(name, sizeof name - 1) == 0 ? name : host;
  resolve(host);
  if (colon != std::string::npos) {
    port_ = static_cast<std::uint16_t>(std::atoi(Server.c_str() + colon + 1));
  } else {
    if (ServiceName.empty()) throw ESocketError(SocketString(kSockServiceRequired));
    const servent* service =
        Library().Function<servent*(const char*, const char*)>("getservbyname")(ServiceName.c_str(), "tcp");
    // A service the services database does not know falls back to
    // DefaultPort, as the asynchronous lookup does.
    if (service == nullptr && DefaultPort == 0) RaiseWinsockError(platform::kWsaNoData);
    port_ = service != nullptr ? ntohs(static_cast<std::uint16_t>(service->s_port)) : DefaultPort;
  }
  if (socket_ != -1) Disconnect();
  // The descriptor is non-blocking, so every later wait goes through waitFor; pending_ is emptied
  // so no bytes of an earlier connection reach the next read.
  socket_ = socketCall(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) {
    socket_ = -1;
    RaiseWinsockError(platform::lastWinsockError());
  }
  pending_.clear();
}

void TagSocket::resolve(const std::string& Host) {
  in_addr address{};
  // A dotted IPv4 literal is used as is; otherwise the first IPv4 stream address of the lookup is
  // taken, and a result code that does not translate becomes kWsaHostNotFound.
  if (inet_pton(AF_INET, Host.c_str(), &address) == 1) {
    address_ = address.s_addr;
    return;
  }
  using GetAddrInfo = int(const char*, const char*, const addrinfo*, addrinfo**);
  using FreeAddrInfo = void(addrinfo*);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = Library().Function<GetAddrInfo>("gethostbyname")(Host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    const int code = platform::winsockErrorFromAddrInfo(rc);
    RaiseWinsockError(code != 0 ? code : platform::kWsaHostNotFound);
  }
  address_ = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  Library().Function<FreeAddrInfo>("freeaddrinfo")(found);
  if (address_ == INADDR_NONE) throw ESocketError(SocketString(kSockHostNotResolved));
}

void TagSocket::OpenConnection() {
  if (canceled_) raiseCanceled();
  requireSocket();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port_);
  peer.sin_addr.s_addr = address_;
  const auto deadline = Clock::now() + std::chrono::seconds(timeOut_);
  // A line protocol waits for each reply: small writes must go at once,
  // not wait for the acknowledgement of the previous one.
  const int on = 1;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The watcher starts before connect so it catches the completion of a connect that is still in
  // progress.
  if (!blocking_ && async_) async_->Watch(socket_);
  using ConnectCall = int(int, const sockaddr*, socklen_t);
  // An immediate success skips the wait; EINPROGRESS is the normal outcome on a non-blocking
  // descriptor and any other errno is raised at once.
  if (Library().Function<ConnectCall>("connect")(socket_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS) RaiseWinsockError(platform::lastWinsockError());
    int error = 0;
    if (!blocking_ && async_) {
      while (!async_->connected && !async_->error) {
        checkInterrupted(deadline);
        pumpMessages();
        platform::WaitMessage(kSlice);
      }
      // A clean connect leaves errorCode 0, so RaiseWinsockError below returns and OnConnected
      // fires.
      error = static_cast<int>(async_->errorCode);
    } else {
      // After writability, SO_ERROR tells a finished connect from a refused one; a timeout or
      // cancel throws from waitFor.
      waitFor(POLLOUT, deadline);
      int soError = 0;
      socklen_t length = sizeof soError;
      getsockopt(socket_, SOL_SOCKET, SO_ERROR, &soError, &length);
      error = platform::winsockErrorFromErrno(soError);
    }
    RaiseWinsockError(error);
  }
  if (OnConnected) OnConnected(*this);
}

void TagSocket::stopWatcher() {
  if (async_) async_->StopWatching();
}

// OnClosing runs while the descriptor is still open, and the watcher is joined before the close so
// it never polls a closed descriptor; RAS is disconnected even when there was no socket.
void TagSocket::Disconnect() {
  if (socket_ != -1) {
    if (OnClosing) OnClosing(*this);
    stopWatcher();
    if (Library().Loaded())
      Library().Function<int(int)>("closesocket")(socket_);
    else
      ::close(socket_);  // the library went away under a connection: still close it
    socket_ = -1;
    pending_.clear();
    if (OnClosed) OnClosed(*this);
  }
  if (RAS != nullptr) RAS->Disconnect();
}

// On the owner thread the socket closes at once; from another thread shutdown makes the owner's
// poll return, and its next interrupt check raises ECanceledError.
void TagSocket::Cancel() {
  canceled_ = true;
  if (OnCancel) OnCancel(*this);
  if (std::this_thread::get_id() == owner_) {
    Disconnect();
    return;
  }
  // Another thread: wake the owner's wait, which then raises and closes.
  if (socket_ != -1) ::shutdown(socket_, SHUT_RDWR);
}

void TagSocket::addTranscript(const std::string& Line) {
  if (!TranscriptFile.empty()) transcript_.push_back(Line);
}

int TagSocket::ReadLine(std::string& Line) { return readLineBy(Line, Clock::now() + std::chrono::seconds(timeOut_)); }

int TagSocket::readLineBy(std::string& Line, Clock::time_point deadline) {
  requireSocket();
  Line.clear();
  peerClosed_ = false;
  auto recvCall = Library().Function<ssize_t(int, void*, size_t, int)>("recv");
  for (;;) {
    const std::size_t lf = pending_.find('\n');
    // A line is taken once a line feed is buffered; more than kMaxLineLength bytes without one, or
    // a line feed beyond that length, closes the socket and throws.
    if (lf != std::string::npos || pending_.size() > kMaxLineLength) {
      if (lf == std::string::npos || lf > kMaxLineLength) {
        const std::string text = "Line longer than " + std::to_string(kMaxLineLength) + " characters";
        if (OnError) OnError(*this, platform::kWsaENoBufs, text);
        Disconnect();
        throw ESocketError(text);
      }
      // "250 OK\r\nX" in pending_ gives Line "250 OK" and leaves "X" for the next read.
      Line.assign(pending_, 0, lf);
      pending_.erase(0, lf + 1);
      while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n')) Line.pop_back();
      break;
    }
    // With the socket still open, kClosedOrError goes on to recv, which then reports the end of
    // stream or the error; a closed socket throws through requireSocket.
    if (waitFor(POLLIN, deadline) == Ready::kClosedOrError && socket_ == -1) requireSocket();
    char buffer[4096];
    const ssize_t n = recvCall(socket_, buffer, sizeof buffer, 0);
    // Clearing both flags after every recv lets the watcher post the next read notice.
    if (async_) {
      async_->readable = false;
      async_->readPosted = false;
    }
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // The bytes buffered without a line feed are returned as the line with -1; if Cancel shut the
    // socket down, the end of stream is reported as a cancel instead.
    if (n == 0) {  // the peer closed before a line feed
      if (canceled_) raiseCanceled();
      peerClosed_ = true;
      Line = std::move(pending_);
      pending_.clear();
      addTranscript(Line);
      if (OnLineReceived) OnLineReceived(*this, Line);
      return -1;
    }
    // Transient errors retry the wait.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (canceled_) raiseCanceled();
    RaiseWinsockError(platform::lastWinsockError());
  }
  addTranscript(Line);
  if (OnLineReceived) OnLineReceived(*this, Line);
  return ReplyCode(Line);
}

// A line "250-" opens a multi-line reply that ends at a line with the same code followed by a
// space, or the bare code; every line shares one deadline. "250-a", "250-b", "250 c" return 250,
// with lastReply_ holding the three lines joined by CRLF.
int TagSocket::ReadReply() {
  const auto deadline = Clock::now() + std::chrono::seconds(timeOut_);
  std::string line;
  const int code = readLineBy(line, deadline);
  std::string reply = line;
  if (code > 0 && line.size() >= 4 && line[3] == '-') {
    for (int lines = 1;; ++lines) {
      // The check runs before each further read, so at most kMaxReplyLines lines are read before
      // an unterminated reply throws.
      if (lines == kMaxReplyLines) {
        lastReply_ = std::move(reply);
        const std::string text = "Reply of more than " + std::to_string(kMaxReplyLines) + " lines";
        if (OnError) OnError(*this, platform::kWsaENoBufs, text);
        Disconnect();
        throw ESocketError(text);
      }
      const int next = readLineBy(line, deadline);
      reply += "\r\n" + line;
      // A peer close ends the reply with the lines read so far.
      if (peerClosed_) break;
      if (next == code && (line.size() == 3 || line[3] == ' ')) break;
    }
  }
  lastReply_ = reply;
  return code;
}

void TagSocket::sendAll(std::string_view Data) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeOut_);
  auto sendCall = Library().Function<ssize_t(int, const void*, size_t, int)>("send");
  while (!Data.empty()) {
    requireSocket();
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal; partial sends
    // advance the view and loop.
    const ssize_t n = sendCall(socket_, Data.data(), Data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      Data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      waitFor(POLLOUT, deadline);
      continue;
    }
    if (canceled_) raiseCanceled();
    // A send that returns 0 is treated as a connection reset.
    RaiseWinsockError(n < 0 ? platform::lastWinsockError() : static_cast<int>(platform::kWsaEConnReset));
  }
  // A cancel or deadline reached during the last send still raises after all data went out.
  checkInterrupted(deadline);
}

void TagSocket::SendLine(std::string_view Line) {
  requireSocket();
  std::string data;
  data.reserve(Line.size() + 2);
  data.append(Line);
  // The CRLF goes on the wire, but the transcript and OnLineSent get the line without it, and only
  // after the whole line was sent.
  data += "\r\n";
  sendAll(data);
  const std::string line(Line);
  addTranscript(line);
  if (OnLineSent) OnLineSent(*this, line);
}

void TagSocket::SendStream(std::istream& Stream) {
  requireSocket();
  // clear resets flags left by earlier reads, so the seeks work; the size is measured by seeking
  // to the end, and a failed tellg counts as 0.
  Stream.clear();
  Stream.seekg(0, std::ios::end);
  const auto end = Stream.tellg();
  const std::uint64_t size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  Stream.seekg(0);
  std::uint64_t sent = 0;
  // An empty stream is all sent: 100 per cent, never a division by zero.
  auto percent = [&] { return size == 0 ? 100 : static_cast<int>(sent * 100 / size); };
  char block[kStreamBlock];
  for (;;) {
    Stream.read(block, sizeof block);
    const std::size_t n = static_cast<std::size_t>(Stream.gcount());
    sendAll(std::string_view(block, n));
    sent += n;
    if (OnProgress) OnProgress(*this, percent(), sent);
    // A short read ends the loop; a stream whose size is a multiple of the block ends with a
    // zero-byte read, whose empty send only checks for cancel and the deadline.
    if (n < sizeof block) break;
  }
  // The final progress call repeats the last value, so OnProgress always fires at least twice.
  if (OnProgress) OnProgress(*this, percent(), sent);
}

}  // namespace qp
