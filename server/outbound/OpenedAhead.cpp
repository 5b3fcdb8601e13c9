// The connection opened ahead of the pass's next session.
#include "server/outbound/OpenedAhead.h"

#include <poll.h>
#include <sys/socket.h>

#include <string_view>

#include "base/QelSocket.h"

namespace qp {
namespace {

// Ends a connection nobody will use: a server that has greeted gets a
// QUIT, one that has not is left before it says anything.
void SayGoodbye(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
  char greeting[512];
  const ssize_t got = ::recv(fd, greeting, sizeof greeting, MSG_DONTWAIT);
  if (got < 4 || std::string_view(greeting, 4) != "220 ") return;
  constexpr std::string_view kQuit = "QUIT\r\n";
  (void)::send(fd, kQuit.data(), kQuit.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

void TOpenedAhead::Open(const std::string& host, const std::string& address, int port) {
  if (fd_.valid() && host == host_ && address == address_) return;
  Drop();
  fd_ = TQelSocket::StartConnect(address, port);
  if (!fd_.valid()) return;
  host_ = host;
  address_ = address;
}

platform::UniqueFd TOpenedAhead::Take(const std::string& host, const std::string& address) {
  if (!fd_.valid()) return {};
  if (host != host_ || address != address_) {
    Drop();
    return {};
  }
  return std::move(fd_);
}

void TOpenedAhead::Drop() {
  if (!fd_.valid()) return;
  SayGoodbye(fd_.get());
  if (closer_) closer_(std::move(fd_));
  fd_.reset();
}

}  // namespace qp
