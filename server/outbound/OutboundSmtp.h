// The SMTP client side of outbound delivery: one session with one mail
// server for the recipients of one domain.  It tries the domain's hosts in
// the order given until one connects and greets, then runs HELO, MAIL, RCPT
// and DATA.  Every reply is read whole (all lines of a multi-line reply) and
// judged by its code alone: a 4xx reply is a temporary refusal, raised as a
// transient error, so that the recipients wait for the next pass.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/QelSocket.h"
#include "inet/DnsAnswer.h"
#include "platform/UniqueFd.h"
#include "server/outbound/OpenedAhead.h"

namespace qp {

class TmsMailAddress;

// What one pass knows of the exchangers, by name (lower case, without a
// final "."): the address of each, or the error of its lookup, looked up
// once in the pass; the hosts that failed to connect or to greet, not
// tried again until the next pass; and the hosts that refused a connection
// opened ahead, taken one connection at a time for the rest of the pass.
class TPassHosts {
 public:
  bool Unreachable(const std::string& name) const { return unreachable_.contains(name); }
  void MarkUnreachable(const std::string& name) { unreachable_.insert(name); }
  bool OneAtATime(const std::string& name) const { return oneAtATime_.contains(name); }
  void MarkOneAtATime(const std::string& name) { oneAtATime_.insert(name); }
  // The dotted address of name into address; 0, or the Winsock error of
  // its lookup (the same error for the rest of the pass).
  int Address(const std::string& name, std::string& address);
  // The dotted address of name as looked up earlier in the pass; false
  // when it was not, or its lookup failed.
  bool KnownAddress(const std::string& name, std::string& address) const;
  // Whether the address of a peer (its port aside) is one of this
  // machine's own, probed once in the pass.
  bool OwnAddress(const sockaddr_storage& peer, socklen_t length);
  // Whether a session to the dotted IPv4 address would reach this very
  // server (its SMTP listener runs on the port sent to).
  bool ThisServer(const std::string& address);

 private:
  struct TLookup {
    std::string address;
    int error = 0;
  };
  std::set<std::string> unreachable_;
  std::set<std::string> oneAtATime_;
  std::map<std::string, TLookup> addresses_;
  std::map<std::string, bool> own_;  // by family and address bytes
};

// What the pass asks of each session it opens.
struct TSessionHooks {
  // Takes a finished session's descriptor, says its QUIT and closes it
  // elsewhere: waking the server with the QUIT, and the close that lingers
  // until the server has it, are off the pass's way.
  std::function<void(platform::UniqueFd)> quitLater;
  // Runs once MAIL is sent for the domain, while the server's answer is
  // awaited: the pass hands its bookkeeping to other threads then, off the
  // session's way, and asks for the connection of its next session.
  std::function<void(const std::string& domain)> afterMail;
  // Runs before a message's text is sent (the server has answered DATA),
  // so that the pass can finish what must be on disk before the next
  // message may be taken.
  std::function<void()> beforeData;
  // Runs once DATA is sent for the domain, while the server's answers to
  // it and to the message are awaited: the pass asks again for the
  // connection of its next session, in case it did not know that session
  // at MAIL.
  std::function<void(const std::string& domain)> duringData;
  // Runs once the session's QUIT is sent: the pass may answer the greeting
  // on the connection it opened ahead then (if it has not before the data).
  std::function<void()> afterQuit;
  // The connection the pass opened ahead to host (as the pass's hosts know
  // it) at address; none when it has none there.
  std::function<TOpenedConnection(const std::string& host, const std::string& address)> takeOpened;
  // Says the finished sessions' QUIT now: runs before a greeting not yet
  // come is waited for, since a server that serves one connection after
  // another greets only once the session before has ended.
  std::function<void()> quitFinished;
  // Ends the finished sessions' connections to address now, the server's
  // close awaited: runs before a host that refused the connection opened
  // ahead is connected to again, then before every connection to it.
  std::function<void(const std::string& address)> endFinished;
};

// What a server said to one RCPT.
enum class TRecipientReply { Accepted, Refused, Deferred };

class TOutboundSmtp {
 public:
  static constexpr int kSmtpPort = 25;
  static constexpr int kReplySeconds = 60;
  // A reply of more lines than this counts as a broken session.
  static constexpr int kMaxReplyLines = 100;

  // connectTimeout bounds the connect and then every wait of the session
  // for a reply's first byte or for the server to take what is sent, and
  // (up to kReplySeconds) each whole reply; a stop
  // of the schedule server ends every wait at once.
  // The hooks, when given, take the descriptor after the QUIT and run
  // before the data.
  explicit TOutboundSmtp(int connectTimeout, TSessionHooks hooks = {});

  // Connects to the first host from hosts[from] on that answers and greets
  // with 220 within the reply wait, and returns its index.  A host that
  // does not is "not reachable" and is marked so in passHosts; hosts
  // already marked are passed over.  A 4xx greeting sends the session on
  // to the next host.  A host that is this server itself (its own SMTP
  // listener) is not connected to, nor any host less preferred than it;
  // the others of its preference are tried.  When none of those or of
  // the more preferred hosts connects, it raises the domain's transient
  // error if there are any (the mail waits for them), else the domain's
  // fatal error "mail for ... loops back to myself".  Raises the domain's
  // fatal error (no hosts), the transient message-level error (a host
  // greeted with 4xx) or the system-level error (none reachable).  A 421 reply at any point of the
  // session marks its host for the rest of the pass too.
  std::size_t Connect(const std::vector<TMXRec>& hosts, const std::string& domain, TPassHosts& passHosts,
                      std::size_t from = 0);
  // HELO and MAIL FROM; raises the message-level error "Abnormal reply
  // from ..." on a refusal, the transient one on a 4xx reply.  A
  // connection opened ahead that is closed, reset or answered 421 before
  // it answers the session's first command is replaced by a new one to
  // the same host, once.
  void Open(const std::string& sender);
  // RCPT TO for one address; LastReply() holds the server's reply.
  TRecipientReply Recipient(const std::string& address);
  const std::string& LastReply() const { return lastReply_; }
  // True when the last host tried has no address at all (its name is not
  // known), as opposed to one that did not answer.
  bool HostNotFound() const { return hostNotFound_; }
  // DATA, the composed text (already dot-stuffed) and its end mark.  A
  // refusal of either raises the message-level error (5xx) or
  // ETransientRefusal (4xx).
  void Data(std::string composed);
  // QUIT (no reply awaited) and close, or the descriptor to the hooks.
  void Quit();
  // True once DATA was sent: a failure from then on is the message's.
  bool DataStarted() const { return dataStarted_; }
  void Close() { socket_.Close(); }
  const std::string& Host() const { return host_; }

 private:
  // The whole reply; returns its last line.  ESocketError, as for a lost
  // connection, when no whole line came, when a line is no reply at all
  // (no three-digit code) or when it runs past kMaxReplyLines lines.
  std::string ReadReply();
  // A refusal of the dialogue: transient for a 4xx reply, else abnormal.
  [[noreturn]] void Abnormal(const std::string& reply) const;
  // A host that said 421, stalled or ran out of time is passed over for
  // the rest of the pass; why goes to the log.
  void PassOver(const std::string& why);
  // Connects to one host (its address as passHosts knows it), on the
  // connection the pass opened ahead to it when takeAhead and there is
  // one, and reads its greeting; the greeting's last line, empty when the
  // host has no address or did not connect or greet in time.
  std::string Greeted(const std::string& exchange, const std::string& name, TPassHosts& passHosts,
                      bool takeAhead = true);
  // Takes up the connection the pass opened ahead and reads its greeting
  // into greeting; true when the session is to connect afresh instead
  // (greeting then empty), false when greeting is the host's answer (empty
  // when it gave none).
  bool GreetedAhead(TOpenedConnection opened, const std::string& exchange, const std::string& name,
                    TPassHosts& passHosts, std::string& greeting);
  static void RefusedAhead(const std::string& exchange, const std::string& name, TPassHosts& passHosts);
  // The connection made is the session's: logged and set up.
  void TakeConnection(const std::string& exchange, const std::string& name);
  // Raises the domain's error when no exchanger as preferred as
  // thisServer, this server itself, or more took the connection.
  [[noreturn]] void LoopsBack(const std::vector<TMXRec>& hosts, const TMXRec& thisServer, TPassHosts& passHosts);
  // HELO (unless the pass sent it ahead) and MAIL FROM.
  void Hello(const std::string& sender);
  // Connects again to the host of a connection opened ahead that was lost
  // before it answered; raises as for a lost connection when the host does
  // not connect or greet now, as for its greeting when it refuses.
  void Afresh();
  // True while a connection opened ahead has not answered the session's
  // first command of its own, and the pass has not been stopped.
  bool AheadOnTrial() const;
  // Sends a command line, or the composed text; a send the server did not
  // take raises ETimedOutError (it stopped reading) or ESocketError (the
  // connection broke or the pass was stopped), which count as a lost
  // connection.
  void SendCommand(const std::string& line);
  void SendMessageText(std::string composed);
  void CheckSent(const std::string& what);
  // Ends the session after a refusal of the data and raises its error:
  // the message-level fatalText for a 5xx reply, ETransientRefusal for 4xx.
  [[noreturn]] void Refused(const std::string& fatalText, const std::string& reply);

  int connectTimeout_;
  TSessionHooks hooks_;
  TQelSocket socket_;
  std::string domain_;
  std::string host_;
  std::string hostKey_;  // host_ as passHosts knows it
  TPassHosts* passHosts_ = nullptr;
  std::string lastReply_;
  bool hostNotFound_ = false;
  bool dataStarted_ = false;
  bool connected_ = false;  // some host took the connection
  bool loopsBack_ = false;  // the host last tried is this server itself
  bool aheadGreeting_ = false;  // the greeting read is that of a connection opened ahead
  bool helloSent_ = false;      // the pass sent HELO on the connection opened ahead
  // The connection opened ahead has not answered the session's first
  // command yet: its close, reset or 421 says nothing of the host.
  bool aheadUnproven_ = false;
};

// The host name without one final ".".
std::string StripTrailingDot(const std::string& host);
// True when reply begins with code.
bool ReplyIs(const std::string& reply, std::string_view code);

}  // namespace qp
