// The POP3 client side of the ISP poller: one session with a provider's
// POP3 server for one mailbox.  A reply counts as positive only when it
// begins with "+OK".
#pragma once

#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "base/QelSocket.h"
#include "mail/Unstuffing.h"

namespace qp {

// A failure of the login phase.
class EPOPError : public Exception {
 public:
  using Exception::Exception;
};

bool PopReplyPositive(const std::string& reply);

class TRemotePop {
 public:
  // The reply time-out without a setting.
  static constexpr int kReplySeconds = 60;

  // A stop of the schedule server ends the session's waits at once.  The
  // connect time-out ("ISP POP TIMEOUT", 60 without it) bounds each reply
  // whole, from the command to its CR LF; ReceiveMessage's time-out bounds
  // each read of the data of a RETR.
  TRemotePop();

  // Connects (host, then backup when set), logs in and returns the STAT
  // count; raises EPOPError with the texts of the login phase.
  int Login(int n, const std::string& userId, const std::string& host, const std::string& backup,
            const std::string& login, const std::string& password);
  // Sends a command and reads its one-line reply.
  std::string Command(const std::string& line);
  enum class TReceived { kWhole, kLost, kTooLarge, kNotWritten };
  // Receives the data of a RETR into file (created anew; raises
  // std::ios_base::failure when it cannot be), written in transmission
  // form as it arrives, at most maxBytes of it (end line included); timeout seconds are the wait for each read, and the
  // data keeps the rate floor of TTransferPace over each span of them
  // (kLost otherwise, the socket closed).  kTooLarge leaves the rest of the
  // message unread: the session is out of step and can only be closed.
  // kNotWritten: the file could not be written (WriteError() says why);
  // the session is closed without reading the rest of the message.
  TReceived ReceiveMessage(const std::string& file, int timeout, std::uint64_t maxBytes);
  // The system error number of the write that made the last
  // ReceiveMessage kNotWritten.
  int WriteError() const { return writeError_; }
  // QUIT, its reply awaited (the provider removes the deleted messages
  // before it answers), and close.  A reply that is missing or negative is
  // logged: the messages marked for deletion may still be there.  True
  // when the provider answered +OK.
  bool Quit();
  void Close() { socket_.Close(); }
  // False once the session is lost (a reply missing or too long closes it).
  bool Connected() const { return socket_.Connected(); }

 private:
  void Connect(const std::string& host, int port, int timeout);
  std::string Reply();
  TQelSocket socket_;
  int replySeconds_ = kReplySeconds;
  int writeError_ = 0;
};

}  // namespace qp
