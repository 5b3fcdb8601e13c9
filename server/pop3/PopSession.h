// One session of the local POP3 server, and the mailbox it works on.
//
// TMailBox holds the login of the session and the list of the mailbox's
// new messages (TSMTPMsg entries, numbered from 1 in listing order).  The
// mailbox operations work on the store without a socket:
//   CheckPOPLogin   finds the login in DIREC.DBF (or creates the mailbox
//                   when "Login Auto Create" is 1) and checks the password;
//   FillMailBox     lists the mailbox's new incoming records and composes
//                   the message file of a record that has none;
//   CommitMailBox   removes the records and files of the deleted entries.
// Deletions reach the store only through CommitMailBox, which the session
// runs on QUIT alone, before it answers: a session that ends any other way
// removes nothing, and a sign-off +OK means the deletions are on disk.
// Before a successful login only USER, PASS, NOOP and QUIT are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/QelSocket.h"

namespace qp {

class TPopListingCache;

class EPOPError : public Exception {
 public:
  using Exception::Exception;
};

// A refused login, or a commit that failed.
class EPOPLogin : public EPOPError {
 public:
  using EPOPError::EPOPError;
};

// A login that could not be checked because the store could not be used:
// a passing condition, not a refusal.
class EPOPUnavailable : public EPOPError {
 public:
  using EPOPError::EPOPError;
};

struct TSMTPMsg {
  int number = 0;           // shown to the client, 1 to count
  std::int64_t size = 0;    // octets of the message as RETR sends it (RFC 1939)
  std::string uniqueId;     // the record's ID as text (the UIDL answer)
  std::string mailbox;      // the record's TOID
  std::string file;         // the message file
  bool deleted = false;     // marked by DELE
};

struct TMailBox {
  std::string user;
  std::string password;
  std::string address;
  int last = 0;
  std::vector<TSMTPMsg> messages;
  std::int64_t size = 0;
  int count = 0;
  bool loggedIn = false;
};

std::unique_ptr<TMailBox> CreateMailBox();
// Sets address and logged in from user and password; raises EPOPLogin
// "Incorrect login entered" or "Incorrect password entered" when refused,
// EPOPUnavailable (after logging the cause) when the mailbox directory
// cannot be used.  Auto-creation makes a mailbox only for a login that
// reads as an address and whose address has no mailbox yet.
void CheckPOPLogin(TMailBox& mailbox, const std::string& dataPath);
// Appends the mailbox's new messages to its list; raises EPOPUnavailable
// (after logging the cause) and changes nothing when they cannot be listed.
// With listings, a listing kept there while the store has not changed is
// taken instead of walking the store, and a new one is kept there.
void FillMailBox(TMailBox& mailbox, const std::string& dataPath,
                 TPopListingCache* listings = nullptr);
// Removes the deleted entries' records and files, durable before it
// returns, and frees the mailbox; any failure is raised as EPOPLogin with
// its text.  The records are locked first, lockSeconds at most each: a
// record that cannot be locked fails the commit with nothing removed.
// The mailbox's listing kept in listings is dropped.
void CommitMailBox(std::unique_ptr<TMailBox>& mailbox, const std::string& dataPath, int lockSeconds,
                   TPopListingCache* listings = nullptr);

class TPOPSession {
 public:
  // A refused PASS is answered after this pause, and the session ends
  // after this many refusals, so that guessing a password costs time.
  static constexpr std::chrono::milliseconds kRefusalDelay{1000};
  static constexpr int kMaxRefusedLogins = 3;

  // listings: the server's listings kept between sessions (none: every
  // login lists from the store).
  explicit TPOPSession(int handle, TPopListingCache* listings = nullptr);
  ~TPOPSession();
  TPOPSession(const TPOPSession&) = delete;
  TPOPSession& operator=(const TPOPSession&) = delete;

  // Serves the connection until the session ends; never throws.
  void Run();

 private:
  enum class Command { BAD, ERR, USER, TOP, RSET, LAST, PASS, LIST, RETR, QUIT, NOOP, STAT, DELE, UIDL };

  void Recognise(const std::string& line);
  // Runs the handler of the current command; false when the session ends.
  bool Dispatch(const std::string& line);
  bool HandleUser(const std::string& line);
  bool HandlePass(const std::string& line);
  bool HandleList(const std::string& line, bool uniqueIds);
  bool HandleDele(const std::string& line);
  bool HandleRset();
  bool HandleRetr(const std::string& line);
  bool HandleTop(const std::string& line);
  bool HandleQuit();
  bool NeedsLogin() const;
  // The entry a LIST, UIDL or DELE argument names; nullptr after a
  // negative reply when the argument names none.
  TSMTPMsg* ListedEntry(const std::string& argument);
  // Opens the file of entry n for RETR and TOP; false after a negative
  // reply when another session has removed the message meanwhile.
  bool OpenMessage(int n, std::ifstream& file);
  bool RefuseArgument();
  std::string CountLine() const;
  void Log(const std::string& text) const;
  void Send(const std::string& line) { socket_.SendLine(line); }

  TQelSocket socket_;
  std::string host_;
  std::string dataPath_;
  Command command_ = Command::BAD;
  std::unique_ptr<TMailBox> mailbox_;
  TPopListingCache* listings_ = nullptr;
  int failedLogins_ = 0;
};

}  // namespace qp
