// MX resolver over a connected UDP socket.  The answer is waited for with
// poll() in short slices, so that a stop of the caller ends the wait.
#include "inet/MXResolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include "platform/DebugOutput.h"
#include "mail/MailText.h"
#include "platform/WinsockErrors.h"

namespace qp {

namespace {

// Each thread seeds its own generator once; the ID is uniform over 0 to 65535, and ReadMXAnswer
// rejects an answer that does not repeat it.
std::uint16_t RandomQueryId() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(generator));
}

}  // namespace

TMXResolver::TMXResolver(std::string Domain) : Domain(std::move(Domain)) {}

// The socket is closed before the log is saved, and a failing save goes to debug output, so no
// exception leaves the destructor.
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

// The socket is closed on every path, before the error is rethrown on failure. With Result null
// the records go into a local vector and are dropped, so the call only checks the answer.
void TMXResolver::Resolve() {
  if (Result != nullptr) Result->clear();
  open();
  try {
    log("Constructing query");
    const std::uint16_t id = RandomQueryId();
    const std::string query = BuildMXQuery(Domain, id);
    send(query);
    const std::string answer = receive(query);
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
  // An address that is not dotted IPv4 is raised only after the socket exists; because open runs
  // before Resolve's try, the destructor's close releases that socket.
  const bool dotted = inet_pton(AF_INET, DNSServer.c_str(), &address) == 1;
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket_ < 0) throw dns::ESocketError("Error opening the socket");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kDnsPort);
  server.sin_addr = address;
  if (!dotted) throw dns::ESocketError("Winsock error " + std::to_string(platform::kWsaEAddrNotAvail));
  // Connecting the datagram socket fixes its peer, so send needs no address and recv takes only
  // datagrams from that server and port.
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

// Waits in slices of 100 ms, so that the stop flag is seen, until the
// answer is there or TimeOut seconds have passed; Query goes again every
// kResendSeconds meanwhile.
void TMXResolver::waitForAnswer(const std::string& Query) {
  using Clock = std::chrono::steady_clock;
  // No time-out (0) waits as long as it takes.
  const bool bounded = TimeOut > 0;
  // With TimeOut 0 the deadline is never consulted, because bounded is false.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bounded ? TimeOut : 0);
  Clock::time_point resend = Clock::now() + std::chrono::seconds(kResendSeconds);
  for (;;) {
    if (StopFlag != nullptr && StopFlag->load())
      throw dns::ESocketError("Winsock error no " + std::to_string(platform::kWsaEIntr));
    // With TimeOut 10 and kResendSeconds 3, the query goes again at about 3, 6 and 9 seconds, and
    // the wait ends at 10. Unbounded, it is resent every 3 seconds until an answer or a stop.
    if (Clock::now() >= resend && (!bounded || resend < deadline)) {
      log("Sending query again");
      send(Query);
      resend += std::chrono::seconds(kResendSeconds);
    }
    // The slice is 100 ms, or less near the deadline. For example, 40 ms left gives a 40 ms poll.
    // Rounding up keeps the slice at least 1 ms until the deadline has truly passed.
    long long slice = 100;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        throw dns::ESocketError("Winsock error no " + std::to_string(platform::kWsaETimedOut));
      slice = std::min<long long>(left.count(), slice);
    }
    pollfd p{socket_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice));
    // A positive result also covers an error reported on the socket; the recv that follows then
    // raises it.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR)
      throw dns::ESocketError("Winsock error no " + std::to_string(platform::lastWinsockError()));
  }
}

std::string TMXResolver::receive(const std::string& Query) {
  waitForAnswer(Query);
  // A datagram longer than kMaxAnswer is cut to its first 1024 bytes and the rest is lost.
  char buffer[kMaxAnswer];
  ssize_t received;
  do {
    // poll already reported readiness, so the read does not block.
    received = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) throw dns::ESocketError("Winsock error no " + std::to_string(platform::lastWinsockError()));
  return std::string(buffer, static_cast<std::size_t>(received));
}

// No LogFileName is set, so this resolver keeps no log. List is cleared at the start even when the
// lookup fails.
void GetMXRecords(const std::string& Domain, std::vector<TMXRec>& List, const std::string& DNSServer,
                  int TimeOut, const std::atomic<bool>* StopFlag) {
  TMXResolver resolver(Domain);
  resolver.TimeOut = TimeOut;
  resolver.StopFlag = StopFlag;
  resolver.Result = &List;
  resolver.DNSServer = DNSServer;
  resolver.Resolve();
}

}  // namespace qp
