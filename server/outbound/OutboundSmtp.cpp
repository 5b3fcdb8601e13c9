// One outbound SMTP session.
#include "server/outbound/OutboundSmtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/LogWriter.h"
#include "base/ErrorLog.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"
#include "platform/WinsockErrors.h"
#include "server/host/ServerControl.h"
#include "server/outbound/OutboundError.h"

namespace qp {
namespace {

// True when the address at is one of this machine's own (loopback or an
// address of one of its interfaces): only those can be bound to.
bool ProbeOwnAddress(const sockaddr_storage& at, socklen_t length) {
  sockaddr_storage probe = at;
  if (probe.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(probe).sin_port = 0;
  else if (probe.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(probe).sin6_port = 0;
  else
    return false;
  const int fd = ::socket(probe.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool own = ::bind(fd, reinterpret_cast<sockaddr*>(&probe), length) == 0;
  ::close(fd);
  return own;
}

// True when this server's SMTP listener runs on the port sent to: a
// session to an address of this machine would reach this very server.
bool ListensOnSmtpPort() { return SMTPRunning.load() && settings().SMTPListenerPort == TOutboundSmtp::kSmtpPort; }

// A connection opened ahead was closed, reset or answered 421 before it
// answered the session's first command: it says nothing of its host.
class EAheadLost : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

std::string HostKey(const TMXRec& host) { return AsciiLower(StripTrailingDot(host.Exchange)); }

// Whether host is known in the pass to be this server itself: its address,
// looked up already, is one of this machine's.
bool KnownAsThisServer(const TMXRec& host, TPassHosts& passHosts) {
  std::string address;
  return passHosts.KnownAddress(HostKey(host), address) && passHosts.ThisServer(address);
}

}  // namespace

std::string StripTrailingDot(const std::string& host) {
  if (!host.empty() && host.back() == '.') return host.substr(0, host.size() - 1);
  return host;
}

bool ReplyIs(const std::string& reply, std::string_view code) { return std::string_view(reply).starts_with(code); }

int TPassHosts::Address(const std::string& name, std::string& address) {
  auto found = addresses_.find(name);
  if (found == addresses_.end()) {
    TLookup lookup;
    lookup.error = TQelSocket::ResolveAddress(name, lookup.address);
    found = addresses_.emplace(name, std::move(lookup)).first;
  }
  address = found->second.address;
  return found->second.error;
}

bool TPassHosts::KnownAddress(const std::string& name, std::string& address) const {
  auto found = addresses_.find(name);
  if (found == addresses_.end() || found->second.error != 0) return false;
  address = found->second.address;
  return true;
}

bool TPassHosts::ThisServer(const std::string& address) {
  if (!ListensOnSmtpPort()) return false;
  sockaddr_storage peer{};
  auto& in = reinterpret_cast<sockaddr_in&>(peer);
  in.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return false;
  return OwnAddress(peer, sizeof in);
}

bool TPassHosts::OwnAddress(const sockaddr_storage& peer, socklen_t length) {
  std::string key(1, static_cast<char>(peer.ss_family));
  if (peer.ss_family == AF_INET) {
    const in_addr& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
  } else {
    return false;
  }
  auto found = own_.find(key);
  if (found == own_.end()) found = own_.emplace(key, ProbeOwnAddress(peer, length)).first;
  return found->second;
}

TOutboundSmtp::TOutboundSmtp(int connectTimeout, TSessionHooks hooks)
    : connectTimeout_(connectTimeout), hooks_(std::move(hooks)) {
  socket_.SetStopFlag(&ScheduleStopRequest);
}

std::size_t TOutboundSmtp::Connect(const std::vector<TMXRec>& hosts, const std::string& domain,
                                   TPassHosts& passHosts, std::size_t from) {
  passHosts_ = &passHosts;
  domain_ = domain;
  std::string deferred;  // the 4xx greeting of a host passed over
  bool tried = false;
  // This server among the exchangers (hosts come by preference): it and
  // every one less preferred are out of the question, while the others of
  // its own preference are tried, in whatever order they are listed.
  const auto self = std::find_if(hosts.begin(), hosts.end(),
                                 [&](const TMXRec& host) { return KnownAsThisServer(host, passHosts); });
  const TMXRec* thisServer = self == hosts.end() ? nullptr : &*self;
  for (std::size_t at = from; at < hosts.size(); ++at) {
    const TMXRec& host = hosts[at];
    if (thisServer != nullptr && host.Preference > thisServer->Preference) break;
    const std::string key = HostKey(host);
    if (passHosts.Unreachable(key)) {
      WriteLog(kLogISP, host.Exchange + " not reachable earlier in this pass: not tried again.");
      continue;
    }
    tried = true;
    WriteLog(kLogISP, "Trying " + host.Exchange);
    const std::string greeting = Greeted(host.Exchange, key, passHosts);
    if (loopsBack_) {
      loopsBack_ = false;
      WriteLog(kLogISP, host.Exchange + " is this server: not sent to.");
      if (thisServer == nullptr) thisServer = &host;
      continue;
    }
    if (ReplyIs(greeting, "220")) return at;
    if (greeting.empty()) {
      // A name that is not known costs nothing to ask again: its lookup is
      // remembered for the pass.
      if (!hostNotFound_) passHosts.MarkUnreachable(key);
      WriteLog(kLogISP, host.Exchange + " not reachable.");
      continue;
    }
    if (!ReplyIs(greeting, "4")) Abnormal(greeting);
    deferred = "Temporary refusal from " + host.Exchange + ":" + greeting;
    WriteLog(kLogISP, host.Exchange + " greeted with a temporary refusal, next exchanger: " + greeting);
    Quit();
  }
  if (hosts.empty())
    throw eISPError(TIspErrorClass::FatalDomain, "domain name " + domain +
                    " not supported by any of its authoritative servers.");
  if (!deferred.empty()) throw eISPError(TIspErrorClass::TransientMessage, deferred);
  if (thisServer != nullptr) LoopsBack(hosts, *thisServer, passHosts);
  // Hosts that failed earlier in the pass, or that took the connection and
  // then did not greet in time, say nothing of the link: only this domain
  // waits.
  if ((!tried || connected_) && from < hosts.size())
    throw eISPError(TIspErrorClass::TransientDomain, "no exchanger of " + domain + " reachable in this pass.");
  throw eISPError(TIspErrorClass::System, " No mail server are reachable for this domain.");
}

// No exchanger other than this server, as preferred as it or more, took
// the connection or greeted with 4xx.  With none such the mail cannot
// leave at all; else it waits for them.
void TOutboundSmtp::LoopsBack(const std::vector<TMXRec>& hosts, const TMXRec& thisServer, TPassHosts& passHosts) {
  bool preferred = false;
  bool others = false;
  for (const TMXRec& host : hosts) {
    if (host.Preference > thisServer.Preference || KnownAsThisServer(host, passHosts)) continue;
    others = true;
    preferred = preferred || host.Preference < thisServer.Preference;
  }
  if (others) {
    const std::string than = preferred ? "preferred to" : "as preferred as";
    throw eISPError(TIspErrorClass::TransientDomain, "mail for " + domain_ + " waits for an exchanger " + than +
                                                         " myself (" + thisServer.Exchange + " is this server).");
  }
  const eISPError loop(TIspErrorClass::FatalDomain,
                       "mail for " + domain_ + " loops back to myself (" + thisServer.Exchange + " is this server).");
  WriteLog(kLogISP, loop.what());
  throw loop;
}

std::string TOutboundSmtp::Greeted(const std::string& exchange, const std::string& name, TPassHosts& passHosts,
                                   bool takeAhead) {
  std::string address;
  const int lookup = passHosts.Address(name, address);
  hostNotFound_ = lookup == platform::kWsaHostNotFound || lookup == platform::kWsaNoData;
  if (lookup != 0) {
    WriteLog(kLogISP, "Connect to " + exchange + ": " + std::to_string(lookup));
    return {};
  }
  // Mail handed to this very server would come back into the outgoing
  // queue and go out again at every pass; it is not connected to at all.
  if (passHosts.ThisServer(address)) {
    loopsBack_ = true;
    return {};
  }
  TOpenedConnection opened =
      takeAhead && hooks_.takeOpened ? hooks_.takeOpened(name, address) : TOpenedConnection{};
  if (opened.fd.valid()) {
    std::string greeting;
    if (!GreetedAhead(std::move(opened), exchange, name, passHosts, greeting)) return greeting;
  }
  // A host that takes one connection at a time is free only once the
  // finished sessions' connections to it are closed.
  if (passHosts.OneAtATime(name) && hooks_.endFinished) hooks_.endFinished(address);
  try {
    if (!socket_.Connect(address, kSmtpPort, false, connectTimeout_)) {
      socket_.Close();
      return {};
    }
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Connect to " + exchange);
    socket_.Close();
    return {};
  }
  TakeConnection(exchange, name);
  if (hooks_.quitFinished) hooks_.quitFinished();
  try {
    return ReadReply();
  } catch (const ESocketError&) {
    LogCaught(kLogISP, "No greeting from " + exchange);
    socket_.Close();
    return {};
  }
}

// The connection was opened while the session before still ran: a server
// that takes one session at a time may have refused it for that alone.  A
// connection refused or lost, or a greeting other than 220, therefore says
// nothing of the host yet: the session connects again, once.  A host that
// did not answer in time, or a stop, is judged as for any connection.
bool TOutboundSmtp::GreetedAhead(TOpenedConnection opened, const std::string& exchange, const std::string& name,
                                 TPassHosts& passHosts, std::string& greeting) {
  try {
    socket_.CompleteConnect(std::move(opened.fd), connectTimeout_);
  } catch (const ESocketError&) {
    LogCaught(kLogISP, "Connection opened ahead to " + exchange);
    if (socket_.LastError() == platform::kWsaETimedOut || socket_.Aborted()) return false;
    RefusedAhead(exchange, name, passHosts);
    return true;
  }
  const bool wasConnected = connected_;
  TakeConnection(exchange, name);
  if (!opened.greeting.empty()) {
    // Read and answered by the pass already.
    helloSent_ = opened.helloSent;
    greeting = opened.greeting;
    aheadUnproven_ = true;
    return false;
  }
  if (hooks_.quitFinished) hooks_.quitFinished();
  try {
    aheadGreeting_ = true;
    greeting = ReadReply();
    aheadGreeting_ = false;
  } catch (const ETimedOutError&) {
    aheadGreeting_ = false;
    LogCaught(kLogISP, "No greeting from " + exchange);
    socket_.Close();
    return false;
  } catch (const ESocketError&) {
    aheadGreeting_ = false;
    LogCaught(kLogISP, "Greeting on the connection opened ahead to " + exchange);
  }
  if (ReplyIs(greeting, "220")) {
    aheadUnproven_ = true;
    return false;
  }
  if (!greeting.empty())
    WriteLog(kLogISP, exchange + " answered the connection opened ahead with \"" + greeting +
                          "\": connecting again.");
  Quit();
  RefusedAhead(exchange, name, passHosts);
  greeting.clear();
  connected_ = wasConnected;
  return true;
}

// A host that refused the connection opened ahead gets none for the rest
// of the pass: each would be refused again while the session before runs.
void TOutboundSmtp::RefusedAhead(const std::string& exchange, const std::string& name, TPassHosts& passHosts) {
  if (passHosts.OneAtATime(name)) return;
  passHosts.MarkOneAtATime(name);
  WriteLog(kLogISP, exchange + " takes one connection at a time: none is opened ahead to it in this pass.");
}

void TOutboundSmtp::TakeConnection(const std::string& exchange, const std::string& name) {
  WriteLog(kLogISP, "Connected to " + exchange);
  connected_ = true;
  host_ = exchange;
  hostKey_ = name;
  // The message goes out in blocks with its end mark last: without this
  // the mark would wait for the peer's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(socket_.Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string TOutboundSmtp::ReadReply() {
  // The whole reply, all its lines, within the reply wait: a server that
  // trickles it cannot hold the session longer.
  const int seconds = std::max(1, std::min(kReplySeconds, connectTimeout_));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string line;
  for (int n = 0; n < kMaxReplyLines; ++n) {
    // No reply at all is no refusal: the session broke, and the
    // recipients wait for the next pass.
    if (!socket_.WaitForLineBy(line, seconds, deadline)) {
      if (socket_.LastError() == platform::kWsaETimedOut) {
        PassOver("gave no whole reply in time");
        throw ETimedOutError("No whole reply from " + host_ + " within " + std::to_string(seconds) + " s");
      }
      if (AheadOnTrial())
        throw EAheadLost("The connection opened ahead to " + host_ + " was closed before it answered: connecting again.");
      throw ESocketError("No reply from " + host_ + " (connection lost or timed out)");
    }
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
      throw ESocketError("Malformed reply from " + host_ + ": " + line);
    // "250-" goes on, "250 " (or a bare code) ends the reply.
    if (line.size() < 4 || line[3] != '-') {
      if (ReplyIs(line, "421") && AheadOnTrial())
        throw EAheadLost(host_ + " answered the connection opened ahead with \"" + line + "\": connecting again.");
      if (ReplyIs(line, "421") && !aheadGreeting_) PassOver("is closing down (" + line + ")");
      return line;
    }
  }
  // Its next line would be taken as the reply to our next command.
  throw ESocketError("Reply of more than " + std::to_string(kMaxReplyLines) + " lines from " + host_ + ": " + line);
}

void TOutboundSmtp::PassOver(const std::string& why) {
  if (passHosts_ == nullptr || hostKey_.empty()) return;
  passHosts_->MarkUnreachable(hostKey_);
  WriteLog(kLogISP, host_ + " " + why + ": not tried again in this pass.");
}

void TOutboundSmtp::Refused(const std::string& fatalText, const std::string& reply) {
  Quit();
  if (reply.starts_with("4")) throw ETransientRefusal("Message deferred by " + host_ + ": " + reply);
  throw eISPError(TIspErrorClass::FatalMessage, fatalText);
}

void TOutboundSmtp::Abnormal(const std::string& reply) const {
  if (ReplyIs(reply, "4"))
    throw eISPError(TIspErrorClass::TransientMessage, "Temporary refusal from " + host_ + ":" + reply);
  throw eISPError(TIspErrorClass::FatalMessage, "Abnormal reply from " + host_ + ":" + reply);
}

void TOutboundSmtp::CheckSent(const std::string& what) {
  if (socket_.Connected()) return;
  const int error = socket_.LastError();
  if (error == platform::kWsaETimedOut) {
    PassOver("stopped taking what is sent");
    throw ETimedOutError("Sending " + what + " to " + host_ + " timed out: the server takes nothing (" +
                         std::to_string(error) + ")");
  }
  if (AheadOnTrial())
    throw EAheadLost("The connection opened ahead to " + host_ + " was lost before it answered: connecting again.");
  throw ESocketError("Connection to " + host_ + " lost while sending " + what + " (" + std::to_string(error) + ")");
}

void TOutboundSmtp::SendCommand(const std::string& line) {
  socket_.SendLine(line);
  CheckSent(line.substr(0, line.find(' ')));
}

void TOutboundSmtp::SendMessageText(std::string composed) {
  socket_.SendMessageText(std::move(composed));
  CheckSent("the message");
}

bool TOutboundSmtp::AheadOnTrial() const { return aheadUnproven_ && !socket_.Aborted(); }

void TOutboundSmtp::Open(const std::string& sender) {
  if (aheadUnproven_) {
    try {
      Hello(sender);
      return;
    } catch (const EAheadLost& e) {
      aheadUnproven_ = false;
      WriteLog(kLogISP, e.what());
    }
    Afresh();
  }
  Hello(sender);
}

// The connection's first command of the session's own is HELO, or MAIL
// when the pass sent HELO ahead: a connection opened ahead is on trial
// until that command is answered.
void TOutboundSmtp::Hello(const std::string& sender) {
  const bool ownHello = !helloSent_;
  if (ownHello) SendCommand(TOpenedAhead::kHello);
  std::string reply = ReadReply();
  if (ownHello) aheadUnproven_ = false;
  if (!ReplyIs(reply, "25")) Abnormal(reply);
  SendCommand("MAIL FROM:<" + sender + ">");
  if (hooks_.afterMail) hooks_.afterMail(domain_);
  reply = ReadReply();
  aheadUnproven_ = false;
  if (!ReplyIs(reply, "25")) Abnormal(reply);
}

// A connection opened ahead was lost before it answered the session: the
// session connects again to its host, once, as for a connection refused
// ahead.  The host is judged by this connection alone.
void TOutboundSmtp::Afresh() {
  socket_.Close();
  helloSent_ = false;
  const std::string greeting = Greeted(host_, hostKey_, *passHosts_, false);
  if (ReplyIs(greeting, "220")) return;
  if (!greeting.empty()) Abnormal(greeting);
  if (!hostNotFound_) passHosts_->MarkUnreachable(hostKey_);
  WriteLog(kLogISP, host_ + " not reachable.");
  throw ESocketError("No connection to " + host_ + " made again");
}

TRecipientReply TOutboundSmtp::Recipient(const std::string& address) {
  SendCommand("RCPT TO:<" + address + ">");
  lastReply_ = ReadReply();
  if (ReplyIs(lastReply_, "25")) return TRecipientReply::Accepted;
  return ReplyIs(lastReply_, "4") ? TRecipientReply::Deferred : TRecipientReply::Refused;
}

void TOutboundSmtp::Data(std::string composed) {
  WriteLog(kLogISP, "Sending data");
  dataStarted_ = true;
  SendCommand("DATA");
  if (hooks_.duringData) hooks_.duringData(domain_);
  std::string reply = ReadReply();
  if (!ReplyIs(reply, "354")) Refused("DATA command not accepted: " + reply, reply);
  if (hooks_.beforeData) hooks_.beforeData();
  SendMessageText(std::move(composed));
  reply = ReadReply();
  if (!ReplyIs(reply, "250")) Refused(" " + reply, reply);
  Quit();
}

void TOutboundSmtp::Quit() {
  if (hooks_.quitLater && socket_.Connected()) {
    hooks_.quitLater(platform::UniqueFd(socket_.Detach()));
  } else {
    if (socket_.Connected()) socket_.SendLine("QUIT");
    socket_.Close();
  }
  if (hooks_.afterQuit) hooks_.afterQuit();
}

}  // namespace qp
