// MX resolver over a connected UDP socket.
#include "inet/MXResolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/DebugOutput.h"
#include "mail/MailText.h"
#include "platform/WinsockErrors.h"

namespace qp {

namespace {

std::uint16_t RandomQueryId() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(generator));
}

}  // namespace

TMXResolver::TMXResolver(std::string Domain) : Domain(std::move(Domain)) {}

TMXResolver::~TMXResolver() {
  close();
  if (LogFileName.empty()) return;
  try {
    SaveListToFile(log_, LogFileName);
  } catch (const std::exception& e) {
    platform::OutputDebugString((std::string("MX resolver: cannot write its log: ") + e.what()).c_str());
  }
}

void TMXResolver::log(const std::string& Line) {
  if (!LogFileName.empty()) log_.push_back(Line);
}

void TMXResolver::Resolve() {
  if (Result != nullptr) Result->clear();
  open();
  try {
    log("Constructing query");
    const std::uint16_t id = RandomQueryId();
    send(BuildMXQuery(Domain, id));
    const std::string answer = receive();
    std::vector<TMXRec> unused;
    ReadMXAnswer(answer, id, Domain, Result != nullptr ? *Result : unused,
                 [this](const std::string& L) { log(L); });
  } catch (...) {
    close();
    throw;
  }
  close();
}

void TMXResolver::open() {
  log("Opening connection");
  in_addr address{};
  const bool dotted = inet_pton(AF_INET, DNSServer.c_str(), &address) == 1;
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket_ < 0) throw dns::ESocketError("Error opening the socket");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kDnsPort);
  server.sin_addr = address;
  timeval timeout{};
  timeout.tv_sec = TimeOut > 0 ? TimeOut : 0;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!dotted) throw dns::ESocketError("Winsock error " + std::to_string(platform::kWsaEAddrNotAvail));
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    throw dns::ESocketError("Winsock error " + std::to_string(platform::lastWinsockError()));
}

void TMXResolver::close() {
  if (socket_ == -1) return;
  log("Closing connection");
  ::close(socket_);
  socket_ = -1;
}

void TMXResolver::send(const std::string& Query) {
  log("Sending query");
  ssize_t sent;
  do {
    sent = ::send(socket_, Query.data(), Query.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throw dns::ESocketError("Winsock error No " + std::to_string(platform::lastWinsockError()));
}

std::string TMXResolver::receive() {
  char buffer[kMaxAnswer];
  ssize_t received;
  do {
    received = ::recv(socket_, buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    // An expired receive time-out comes back as "would block".
    const int code = errno == EAGAIN || errno == EWOULDBLOCK ? static_cast<int>(platform::kWsaETimedOut)
                                                             : platform::lastWinsockError();
    throw dns::ESocketError("Winsock error no " + std::to_string(code));
  }
  return std::string(buffer, static_cast<std::size_t>(received));
}

void GetMXRecords(const std::string& Domain, std::vector<TMXRec>& List, const std::string& DNSServer,
                  int TimeOut) {
  TMXResolver resolver(Domain);
  resolver.TimeOut = TimeOut;
  resolver.Result = &List;
  resolver.DNSServer = DNSServer;
  resolver.Resolve();
}

}  // namespace qp
