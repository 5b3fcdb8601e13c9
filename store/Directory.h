// TDirectory: the mailboxes and domains of the store, for the sessions.
//
// The SMTP session asks whether an address is a local mailbox and whether
// its domain is one of ours; the POP3 session finds a mailbox by its login,
// sets the password of a first login and, when logins create mailboxes,
// creates one.  Both go through this object rather than naming tables and
// columns.  The tables are opened on first use and stay open for the life
// of the object (one session), each on its own engine handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/StoreTable.h"

namespace qp {

// One DIREC.DBF record as the sessions use it.
struct TMailboxEntry {
  long id = 0;
  std::string address;   // MUSERID
  std::string popLogin;  // POPLOGIN
  std::string password;  // MPASSWORD (clear text, compared without case)
  std::string flag;      // "A" for a group-delivered mailbox
  bool isActive = false;
  bool conAll = false;   // mail check on
};

// One domain.dbf record.
struct TDomainEntry {
  std::string name;
  bool isMx = false;     // 1: a local domain whose unknown users are refused
};

// What auto-creation of a mailbox writes.
struct TNewMailbox {
  std::string popLogin;
  std::string address;
  std::string domain;
  std::string password;
  bool retrieveMail = true;  // "Retrieve Mail for New Mailbox"
};

class TDirectory {
 public:
  explicit TDirectory(std::string dataPath);
  ~TDirectory();
  TDirectory(const TDirectory&) = delete;
  TDirectory& operator=(const TDirectory&) = delete;

  // A live mailbox by address, in any letter case.
  std::optional<TMailboxEntry> FindByAddress(std::string_view address);
  // A live, active mailbox by POP3 login, in any letter case.
  std::optional<TMailboxEntry> FindByPopLogin(std::string_view login);
  // Stores the password of mailbox id (a first login sets it).
  void SetPassword(long id, std::string_view password);
  // A domain by name, in any letter case.
  std::optional<TDomainEntry> FindDomain(std::string_view domain);
  // Creates a mailbox (and its domain when the store has none of that
  // name) and returns it; nullopt, creating nothing, when a live mailbox
  // already has that address or that login.  Raises EStoreError when no
  // identifier can be had or a table cannot be written.
  std::optional<TMailboxEntry> CreateMailbox(const TNewMailbox& mailbox);

 private:
  TStoreTable& Direc();
  TStoreTable& Domains();
  std::optional<TMailboxEntry> FirstMatch(const std::string& query);

  std::string dataPath_;
  std::unique_ptr<TStoreTable> direc_;
  std::unique_ptr<TStoreTable> domains_;
};

}  // namespace qp
