// One session of the local SMTP server, from the greeting to its end.
//
// Each line runs the handler of the command it names: HELO (a line that
// begins with EHLO is answered as HELO is), MAIL FROM:, RCPT TO:, DATA,
// RSET, QUIT and NOOP.  A line that names none of them changes nothing:
// it is refused with a 500 reply (a lone "." is passed over in silence).
// After a message that could not be stored, the next unrecognised line
// ends the session as QUIT does.
//
// MAIL FROM: keeps its reverse-path exactly as the client wrote it, but
// for a final dot of its domain; the record carries it as its Return-Path
// line (see SmtpPath.h).  Recipients
// whose domain is no domain are refused; the others are classed "Yes"
// (local mailbox), "No" (Internet) or "Fax" by the store's directory of
// domains and mailboxes; a refused recipient is never listed.  A sender
// whose domain is no domain is refused as such a recipient is, and after a
// refused MAIL FROM: recipients are out of sequence until one is taken.  DATA
// needs an accepted MAIL FROM: and at least one accepted recipient; it
// streams the message into its spool file, stores it as one outgoing
// MESSAGES.DBF record and ends the transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/QelSocket.h"
#include "store/StoreTable.h"

namespace qp {

class TDirectory;
class TmsMessage;

// What the sessions of the server share: the block of message identifiers
// taken from the counter, the syncs of the spool folder and the one writer
// of outgoing records, so that the messages handed in together share one
// folder sync and one durable flush.  The server and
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
  enum class Command { HELO, MAIL, RCPT, DATA, RSET, QUIT, NOOP, IGNORE, UNKNOWN };

  static Command Recognise(const std::string& line);
  // Runs the handler of the line's command; false when the session ends.
  bool Dispatch(Command command, const std::string& line);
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
  void EndTransaction();

  std::string TraceBlock() const;
  // The Message-ID of the message numbered number: the session id with the
  // number before its "@", so each message of a session has its own.
  std::string MessageId(int number) const;
  std::vector<std::string> TraceLines(const TmsMessage& message) const;
  bool ReceiveAndStore(int number, const std::filesystem::path& spoolPath, int spoolFd);
  // receivedBytes: the size of the data as it came.
  bool StoreReceived(int number, const std::filesystem::path& spoolPath, int spoolFd, std::uint64_t receivedBytes,
                     bool& urgent);
  void StoreRecord(int id, TmsMessage& message, const std::vector<TStoreTable::KeptFile>& kept,
                   bool& urgent);
  std::string RecipientLines(TmsMessage& message, bool& anyLocal, bool& anyFax, bool& anyInternet);

  TDirectory& Directory();
  void Log(const std::string& text) const;
  void Send(const std::string& line) { socket_.SendLine(line); }

  std::shared_ptr<TSmtpShared> shared_;
  TQelSocket socket_;
  std::string host_;
  std::string id_;
  std::string dataPath_;
  int refusals_ = 0;
  bool dataSeen_ = false;
  // Set when a message could not be stored: the next unrecognised line
  // ends the session.
  bool quitNext_ = false;
  bool senderGiven_ = false;
  // Set by a refused MAIL FROM: the recipients that follow it are out of
  // sequence until a sender is taken.
  bool senderRefused_ = false;
  std::string sender_;
  std::vector<std::string> recipients_;
  std::vector<std::string> classes_;
  // The mailboxes and domains, opened at the first recipient.
  std::unique_ptr<TDirectory> directory_;
};

}  // namespace qp
