// The connection opened ahead of the pass's next session.
#include "server/outbound/OpenedAhead.h"

#include <poll.h>
#include <sys/socket.h>

#include <string_view>
#include <utility>

#include "base/QelSocket.h"

namespace qp {
namespace {

constexpr std::size_t kLongestGreeting = 512;

bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Sends line and its CR LF when the socket takes them whole at once.
bool SendNow(int fd, std::string_view line) {
  const std::string text = std::string(line) + "\r\n";
  return ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Ends a connection nobody will use: a server whose last word is there
// gets a QUIT (it has greeted, or answered HELO), one that has said
// nothing yet is left before it does.
void SayGoodbye(const TOpenedConnection& opened) {
  const int fd = opened.fd.get();
  if (!ReadableNow(fd)) return;
  char reply[kLongestGreeting];
  const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
  if (got < 4) return;
  const std::string_view said(reply, static_cast<std::size_t>(got));
  if (said.starts_with(opened.helloSent ? "250 " : "220 ")) SendNow(fd, "QUIT");
}

}  // namespace

void TOpenedAhead::Open(const std::string& host, const std::string& address, int port) {
  if (opened_.fd.valid() && host == host_ && address == address_) return;
  Drop();
  opened_.fd = TQelSocket::StartConnect(address, port);
  if (!opened_.fd.valid()) return;
  host_ = host;
  address_ = address;
}

void TOpenedAhead::Greet() {
  if (!opened_.fd.valid() || opened_.helloSent || !ReadableNow(opened_.fd.get())) return;
  char peeked[kLongestGreeting];
  const ssize_t got = ::recv(opened_.fd.get(), peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return;
  const std::string_view seen(peeked, static_cast<std::size_t>(got));
  // One whole line, a greeting that takes mail, and nothing else yet.
  if (!seen.starts_with("220 ") || seen.find("\r\n") != seen.size() - 2) return;
  if (::recv(opened_.fd.get(), peeked, seen.size(), MSG_DONTWAIT) != got) {
    Drop();  // what was taken of the greeting is lost to the session
    return;
  }
  opened_.greeting = std::string(seen.substr(0, seen.size() - 2));
  opened_.helloSent = SendNow(opened_.fd.get(), kHello);
}

TOpenedConnection TOpenedAhead::Take(const std::string& host, const std::string& address) {
  if (!opened_.fd.valid()) return {};
  if (host != host_ || address != address_) {
    Drop();
    return {};
  }
  return std::exchange(opened_, TOpenedConnection{});
}

void TOpenedAhead::Drop() {
  if (!opened_.fd.valid()) return;
  SayGoodbye(opened_);
  if (closer_) closer_(std::move(opened_.fd));
  opened_ = TOpenedConnection{};
}

}  // namespace qp
