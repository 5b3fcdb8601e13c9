// One session of the local SMTP server, from the greeting to its end.
//
// The session's state is its current command: the handler of the current
// command runs for every line, recognised or not, so a line that matches
// no command is taken by the handler of the last one (an EHLO is answered
// by the HELO handler, a NOOP after a stored message starts another DATA).
// Recipients are classed "Yes" (local mailbox), "No" (Internet) or "Fax" by
// domain.dbf and DIREC.DBF; DATA receives the message into its spool file
// and stores it as one outgoing MESSAGES.DBF record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/CBTable.h"
#include "base/QelSocket.h"

namespace qp {

class TmsMessage;

// What the sessions of the server share: the block of message identifiers
// taken from the counter and the one writer of outgoing records, so that
// the records handed in together share one durable flush.  The server and
// every running session hold it, so it lives until the last of them ends.
struct TSmtpShared;
std::shared_ptr<TSmtpShared> MakeSmtpShared();

class TSMTPSession {
 public:
  TSMTPSession(int handle, std::shared_ptr<TSmtpShared> shared);
  ~TSMTPSession();
  TSMTPSession(const TSMTPSession&) = delete;
  TSMTPSession& operator=(const TSMTPSession&) = delete;

  // Serves the connection until the session ends; never throws.
  void Run();

 private:
  enum class Command { HELO, MAIL, RCPT, DATA, RSET, QUIT, IGNORE };

  void Recognise(const std::string& line);
  // Runs the handler of the current command; false when the session ends.
  bool Dispatch(const std::string& line);
  bool HandleHelo(const std::string& line);
  bool HandleMail(const std::string& line);
  bool HandleRcpt(const std::string& line);
  bool HandleData();
  bool HandleRset();
  bool HandleQuit();
  // A counted refusal: false when it was one too many.
  bool CountRefusal();
  std::string ClassifyRecipient(const std::string& address, const std::string& domain, bool& unknown);
  void AddRecipient(const std::string& address, const std::string& cls);

  std::string ReceiveIntoSpool(int fd, bool& received);
  std::string RewriteSpoolText(const std::string& text) const;
  void StoreRecord(int id, const std::string& text, bool& urgent);
  std::string RecipientLines(TmsMessage& message, bool& anyLocal, bool& anyFax, bool& anyInternet);

  TCBTable& Domains();
  TCBTable& Direc();
  void Log(const std::string& text) const;
  void Send(const std::string& line) { socket_.SendLine(line); }

  std::shared_ptr<TSmtpShared> shared_;
  TQelSocket socket_;
  std::string host_;
  std::string id_;
  std::string dataPath_;
  Command command_ = Command::HELO;
  int refusals_ = 0;
  bool dataSeen_ = false;
  std::string sender_;
  std::vector<std::string> recipients_;
  std::vector<std::string> classes_;
  std::string lastRecipient_;
  std::unique_ptr<TCBTable> domains_;
  std::unique_ptr<TCBTable> direc_;
};

}  // namespace qp
