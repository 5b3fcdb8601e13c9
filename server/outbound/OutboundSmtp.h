// The SMTP client side of outbound delivery: one session with one mail
// server for the recipients of one domain.  It tries the domain's hosts in
// the order given until one connects, then runs HELO, MAIL, RCPT and DATA.
// Every reply is read whole (all lines of a multi-line reply) and judged by
// its code alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/QelSocket.h"
#include "inet/DnsAnswer.h"

namespace qp {

class TmsMailAddress;

class TOutboundSmtp {
 public:
  static constexpr int kSmtpPort = 25;
  static constexpr int kReplySeconds = 60;
  // A reply of more lines than this is refused as abnormal.
  static constexpr int kMaxReplyLines = 100;

  // connectTimeout bounds the connect and then every wait of the session
  // for a reply's first byte or for the server to take what is sent; a stop
  // of the schedule server ends every wait at once.
  explicit TOutboundSmtp(int connectTimeout);

  // Connects to the first host that answers; raises the domain's fatal
  // error (no hosts) or the system-level error (none reachable).
  void Connect(const std::vector<TMXRec>& hosts, const std::string& domain);
  // Greeting, HELO and MAIL FROM; raises the message-level error
  // "Abnormal reply from ..." on a refusal.
  void Open(const std::string& sender);
  // RCPT TO for one address; true when the server took it.
  bool Recipient(const std::string& address);
  // DATA, the composed file (already dot-stuffed) and its end mark.  A
  // refusal of either raises the message-level error (5xx) or
  // ETransientRefusal (4xx).
  void Data(const std::string& composedFile);
  // QUIT (no reply awaited) and close.
  void Quit();
  void Close() { socket_.Close(); }
  const std::string& Host() const { return host_; }

 private:
  // The whole reply; returns its last line.  ESocketError when no whole
  // line came; the message-level "Abnormal reply" when it runs past
  // kMaxReplyLines lines.
  std::string ReadReply();
  [[noreturn]] void Abnormal(const std::string& reply) const;
  // Sends a command line, or the composed file; a send the server did not
  // take raises ETimedOutError (it stopped reading) or ESocketError (the
  // connection broke or the pass was stopped), which count as a lost
  // connection.
  void SendCommand(const std::string& line);
  void SendMessageFile(const std::string& composedFile);
  void CheckSent(const std::string& what) const;
  // Ends the session after a refusal of the data and raises its error:
  // the message-level fatalText for a 5xx reply, ETransientRefusal for 4xx.
  [[noreturn]] void Refused(const std::string& fatalText, const std::string& reply);

  int connectTimeout_;
  TQelSocket socket_;
  std::string host_;
};

// The host name without one final ".".
std::string StripTrailingDot(const std::string& host);
// True when reply begins with code.
bool ReplyIs(const std::string& reply, std::string_view code);

}  // namespace qp
