// The DNS MX resolver: finds the mail exchangers of a domain by one query
// of type MX over UDP to a given name server (port 53), one answer datagram
// read within TimeOut seconds.  Outbound delivery calls GetMXRecords for a
// recipient domain when it delivers directly to the exchangers.
//
// Every query carries a fresh random ID and the answer must repeat it and
// the question; the answer is read with the bounded reader of DnsAnswer.h.
// The exchangers come sorted by preference, answer order among equals.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "inet/DnsAnswer.h"

namespace qp::dns {

// A network failure of the resolver (its own class, apart from the socket
// components'): "Error opening the socket", "Winsock error " + code, ...
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qp::dns

namespace qp {

class TMXResolver {
 public:
  static constexpr std::uint16_t kDnsPort = 53;
  static constexpr std::size_t kMaxAnswer = 1024;
  // A query not answered within this many seconds is sent again (a
  // datagram may be lost), until the time-out.
  static constexpr int kResendSeconds = 3;

  explicit TMXResolver(std::string Domain);
  // Writes the log to LogFileName when one is set.
  ~TMXResolver();
  TMXResolver(const TMXResolver&) = delete;
  TMXResolver& operator=(const TMXResolver&) = delete;

  // Clears Result, asks DNSServer and fills Result.  Network failures raise
  // dns::ESocketError, unusable answers EResolverError; the records read
  // before a record that cannot be read stay in Result.
  void Resolve();

  std::string Domain;
  // The name server's dotted IPv4 address (no name lookup is made).
  std::string DNSServer = "198.41.0.4";
  int TimeOut = 10;
  // While set (from any thread), the wait for the answer ends at once with
  // the error 10004 (WSAEINTR); nullptr for none.
  const std::atomic<bool>* StopFlag = nullptr;
  std::vector<TMXRec>* Result = nullptr;
  // Log lines are kept only while a file name is set.
  std::string LogFileName;
  const std::vector<std::string>& Log() const { return log_; }

 private:
  void log(const std::string& Line);
  void open();
  void close();
  void send(const std::string& Query);
  void waitForAnswer(const std::string& Query);
  std::string receive(const std::string& Query);

  int socket_ = -1;
  std::vector<std::string> log_;
};

// Creates a resolver for Domain, asks DNSServer within TimeOut seconds and
// puts the exchangers into List (errors reach the caller); StopFlag as the
// resolver's.
void GetMXRecords(const std::string& Domain, std::vector<TMXRec>& List, const std::string& DNSServer,
                  int TimeOut, const std::atomic<bool>* StopFlag = nullptr);

}  // namespace qp
