// One POP3 session with a provider.
#include "server/poller/RemotePop.h"

#include <ostream>

#include "base/GeneralRoutines.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "server/host/ServerControl.h"
#include "server/poller/TransmissionFile.h"

namespace qp {

// Only the status indicator is looked at, so "-ERR" and the empty reply of a lost session both
// count as negative.
bool PopReplyPositive(const std::string& reply) { return reply.starts_with("+OK"); }

TRemotePop::TRemotePop() { socket_.SetStopFlag(&ScheduleStopRequest); }

void TRemotePop::Connect(const std::string& host, int port, int timeout) {
  try {
    // A false return and an ESocketError end the same way: the error number is logged when the
    // socket recorded one, the socket is closed, and EPOPError lets Login try the backup host.
    if (socket_.Connect(host, port, false, timeout)) return;
  } catch (const ESocketError&) {
    // The error number is logged below.
  }
  if (socket_.LastError() != 0) WriteLog(kLogISP, "Winsock Error: " + std::to_string(socket_.LastError()));
  socket_.Close();
  throw EPOPError("connect");
}

std::string TRemotePop::Reply() {
  // A reply that is not whole in time leaves the session out of step: the
  // socket is closed and the reply taken as empty.
  std::string line;
  if (socket_.WaitForWholeLine(line, replySeconds_)) return line;
  // Only an over-long line is logged here; a time-out or a stop returns the empty reply silently,
  // and Login's checks then fail on it for lacking "+OK".
  if (socket_.LineTooLong())
    WriteLog(kLogISP, "A reply from the POP Server is longer than " + std::to_string(TQelSocket::kMaxLineLength) +
                          " characters; the connection is closed.");
  return {};
}

std::string TRemotePop::Command(const std::string& line) {
  socket_.SendLine(line);
  return Reply();
}

int TRemotePop::Login(int n, const std::string& userId, const std::string& host, const std::string& backup,
                      const std::string& login, const std::string& password) {
  const int port = RegReadInteger("ISP", "ISP POP PORT", 110);
  const int timeout = RegReadInteger("ISP", "ISP POP TIMEOUT", 60);
  // A setting of zero or less still reaches Connect as given, but reply waits fall back to
  // kReplySeconds; for example, 0 makes each reply wait 60 seconds.
  replySeconds_ = timeout > 0 ? timeout : kReplySeconds;
  try {
    Connect(host, port, timeout);
  } catch (const EPOPError&) {
    // Without a backup host the first connect failure ends the login; otherwise the backup is
    // tried once on the same port and time-out.
    if (backup.empty()) throw EPOPError("Can not connect to the POP Server.");
    WriteLog(kLogISP, "Trying backup POP Server for user " + std::to_string(n) + ": " + userId + " is " + backup);
    try {
      Connect(backup, port, timeout);
    } catch (const EPOPError&) {
      throw EPOPError("Can not connect to the backup POP Server.");
    }
  }
  // The greeting must be read before USER. Each step stops at the first reply without "+OK" and
  // puts that reply's text into the error.
  std::string reply = Reply();
  if (!PopReplyPositive(reply)) throw EPOPError("Abnormal reply from POP server." + reply);
  reply = Command("USER " + login);
  if (!PopReplyPositive(reply)) throw EPOPError("Abnormal reply from POP server." + reply);
  reply = Command("PASS " + password);
  if (!PopReplyPositive(reply)) throw EPOPError("Password error:" + reply);
  reply = Command("STAT");
  int count = 0;
  // The count must parse as a whole number of zero or more, or the login fails with the STAT reply
  // in the error.
  if (!PopReplyPositive(reply) || !TryStrToInt(GetWord(reply, 1), count) || count < 0)
    throw EPOPError("Unable to define no of messages:" + reply);
  return count;
}

TRemotePop::TReceived TRemotePop::ReceiveMessage(const std::string& file, int timeout, std::uint64_t maxBytes) {
  // Reset so that the write error of an earlier message is not reported for this one.
  writeError_ = 0;
  TTransmissionFileBuf buf(file);
  std::ostream out(&buf);
  const bool whole = socket_.ReadToStream(out, timeout, maxBytes);
  // Success needs the whole data read and Finish to write the held-back text and end line and
  // close the file; Finish is not called after a failed read.
  if (whole && buf.Finish()) return TReceived::kWhole;
  // The socket's record of a failed write to out is taken first, the buffer's own error number
  // otherwise; either one means the file, not the network, failed.
  writeError_ = socket_.WriteError() != 0 ? socket_.WriteError() : buf.Error();
  if (writeError_ != 0) {
    // What the provider may still send is message text, not replies.
    socket_.Close();
    return TReceived::kNotWritten;
  }
  // With no write error the read ended early: at maxBytes it is kTooLarge, otherwise the data
  // stopped or fell too slow.
  return socket_.TooLarge() ? TReceived::kTooLarge : TReceived::kLost;
}

bool TRemotePop::Quit() {
  bool answered = false;
  // QUIT is sent only on a live session; one lost earlier is just closed and gives false.
  if (socket_.Connected()) {
    const std::string reply = Command("QUIT");
    answered = PopReplyPositive(reply);
    if (reply.empty())
      WriteLog(kLogISP, "No reply from POP Server after QUIT.");
    else if (!answered)
      WriteLog(kLogISP, "POP Server error after QUIT." + reply);
  }
  // Closed whatever the reply, so the object is not left holding a connection.
  socket_.Close();
  return answered;
}

}  // namespace qp
