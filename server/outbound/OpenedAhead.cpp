// The connection opened ahead of the pass's next session.
#include "server/outbound/OpenedAhead.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/ErrorLog.h"
#include "base/LogWriter.h"
#include "base/QelSocket.h"

namespace qp {
namespace {

constexpr std::size_t kLongestGreeting = 512;

// Whether fd has something to read now.  A connect that failed is not
// read: the read would take its error, which the session is to meet.
bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0 && (p.revents & POLLERR) == 0;
}

// Sends line and its CR LF when the socket takes them whole at once.
bool SendNow(int fd, std::string_view line) {
  const std::string text = std::string(line) + "\r\n";
  return ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Whether the last whole line of text begins with code.
bool LastLineBegins(std::string_view text, std::string_view code) {
  if (!text.ends_with("\r\n")) return false;
  text.remove_suffix(2);
  const std::size_t at = text.rfind("\r\n");
  return text.substr(at == std::string_view::npos ? 0 : at + 2).starts_with(code);
}

// Ends a connection nobody will use.  A server whose last word is there
// and lets the client go on (its greeting, or its answer to HELO) gets a
// QUIT now; one that has been sent HELO and has not answered yet is to get
// it from the closer, later (true); one that has said nothing yet, or
// refused, is left without a word.
bool SayGoodbye(const TOpenedConnection& opened) {
  const int fd = opened.fd.get();
  if (!ReadableNow(fd)) return opened.helloSent;
  char reply[kLongestGreeting];
  const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
  if (got < 4) return false;
  const std::string_view said(reply, static_cast<std::size_t>(got));
  if (LastLineBegins(said, opened.helloSent ? "250 " : "220 ")) SendNow(fd, "QUIT");
  return false;
}

// Answers a greeting "220 ..." that has come whole, and nothing after it,
// with HELO; false when the greeting was taken but not whole, so the
// connection is of no use to a session.
bool AnswerGreeting(TOpenedConnection& opened) {
  const int fd = opened.fd.get();
  char peeked[kLongestGreeting];
  const ssize_t got = ::recv(fd, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return true;
  const std::string_view seen(peeked, static_cast<std::size_t>(got));
  // One whole line, a greeting that takes mail, and nothing else yet.
  if (!seen.starts_with("220 ") || seen.find("\r\n") != seen.size() - 2) return true;
  if (::recv(fd, peeked, seen.size(), MSG_DONTWAIT) != got) return false;
  opened.greeting = std::string(seen.substr(0, seen.size() - 2));
  opened.helloSent = SendNow(fd, TOpenedAhead::kHello);
  return true;
}

}  // namespace

TOpenedAhead::~TOpenedAhead() {
  Drop();
  if (!opener_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  opener_.join();
}

void TOpenedAhead::Open(const std::string& host, const std::string& address, int port) {
  {
    std::lock_guard lock(mutex_);
    if ((busy_ || opened_.fd.valid()) && host == host_ && address == address_) return;
  }
  Drop();
  host_ = host;
  address_ = address;
  port_ = port;
  askedAt_ = std::chrono::steady_clock::now();
  if (!StartOpener()) {
    opened_.fd = TQelSocket::StartConnect(address, port);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    busy_ = true;
  }
  changed_.notify_one();
}

void TOpenedAhead::Greet() {
  {
    std::lock_guard lock(mutex_);
    if (busy_) return;
  }
  if (!opened_.fd.valid() || opened_.helloSent || !ReadableNow(opened_.fd.get())) return;
  if (!AnswerGreeting(opened_)) Drop();  // what was taken of the greeting is lost to the session
}

TOpenedConnection TOpenedAhead::Take(const std::string& host, const std::string& address) {
  Settle();
  if (!opened_.fd.valid()) return {};
  if (host != host_ || address != address_) {
    Drop();
    return {};
  }
  if (std::chrono::steady_clock::now() - askedAt_ > holdLimit_) {
    WriteLog(kLogISP, "The connection opened ahead to " + host + " was held over " +
                          std::to_string(holdLimit_.count()) + " ms: connecting afresh.");
    Drop();
    return {};
  }
  return std::exchange(opened_, TOpenedConnection{});
}

void TOpenedAhead::Drop() {
  Settle();
  if (!opened_.fd.valid()) return;
  const bool quitLater = SayGoodbye(opened_);
  if (closer_) closer_(std::move(opened_.fd), quitLater);
  opened_ = TOpenedConnection{};
}

bool TOpenedAhead::StartOpener() {
  if (opener_.joinable()) return true;
  if (noOpener_) return false;
  try {
    wake_ = platform::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    opener_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Starting the thread that opens connections ahead (the pass opens them itself)");
    noOpener_ = true;
    return false;
  }
}

void TOpenedAhead::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || busy_; });
    if (ending_) return;
    const std::string address = address_;
    const int port = port_;
    lock.unlock();
    TOpenedConnection made = Connect(address, port);
    lock.lock();
    opened_ = std::move(made);
    busy_ = false;
    changed_.notify_all();
  }
}

TOpenedConnection TOpenedAhead::Connect(const std::string& address, int port) const {
  TOpenedConnection made;
  made.fd = TQelSocket::StartConnect(address, port);
  if (!made.fd.valid()) return made;
  pollfd waits[2] = {{made.fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(waits, 2, kGreetingWaitMs);
  } while (ready < 0 && errno == EINTR);
  // Woken, the opener leaves the greeting to whoever takes the connection;
  // a connect that failed keeps its error for the session.
  if (ready <= 0 || (waits[1].revents & POLLIN) != 0 || (waits[0].revents & POLLIN) == 0 ||
      (waits[0].revents & POLLERR) != 0)
    return made;
  if (!AnswerGreeting(made)) made.fd.reset();  // what was taken of the greeting is lost to the session
  return made;
}

void TOpenedAhead::Settle() {
  std::unique_lock lock(mutex_);
  if (!busy_) return;
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    WriteLog(kLogISP, "Waking the thread that opens connections ahead: " + std::string(std::strerror(errno)));
  changed_.wait(lock, [this] { return !busy_; });
  // The wake is used up: the opener's next wait is not ended by it.
  std::uint64_t count = 0;
  if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN)
    WriteLog(kLogISP, "Clearing the wake of the thread that opens connections ahead: " +
                          std::string(std::strerror(errno)));
}

}  // namespace qp
