// TDirectory: the mailboxes (DIREC.DBF) and domains (domain.dbf) of the
// store, for the sessions and the control panel alike.
//
// One record type models a mailbox row, and one pair of routines reads and
// writes it, so a column is mapped to a member in one place.  The sessions
// ask whether an address is a local mailbox and whether its domain is one
// of ours, find a mailbox by its POP3 login, set the password of a first
// login and create a mailbox when logins create mailboxes; these look-ups
// open their tables on first use and keep them open for the life of the
// object (one session), each on its own engine handle.  The control panel
// lists, reads, creates, edits, checks in or out and deletes mailboxes and
// registers domains and switches the MX flag of one; each of these calls opens the table it needs on a
// handle of its own and closes it again, so the running server sees each
// change at once and the panel holds no table open between clicks.
// Deletions are deletion marks, never packs: the server may have the
// tables open at the same time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/StoreTable.h"

namespace qp {

// One DIREC.DBF record.
struct TMailboxRecord {
  long id = 0;
  std::string address;     // MUSERID
  std::string popLogin;    // POPLOGIN
  std::string password;    // MPASSWORD (clear text, compared without case)
  std::string popServer;   // POPSERVER
  std::string firstName;   // FIRSTNAME
  std::string lastName;    // LASTNAME
  std::string masquerade;  // CSCNAME
  std::vector<std::string> forward;  // MMEMO, one address a line
  std::string flag;        // "A": mail comes through a group mailbox
  long conAll = 0;         // 1: checked in (its mail is collected)
  long isActive = 0;

  bool GroupDelivered() const { return flag.find('A') != std::string::npos; }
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

// The mailbox row codec.  ReadMailboxRow reads the current record whole;
// WriteMailboxRow writes every field an edit changes (all but ID and
// ISACTIVE, which say which record it is and whether it is in use);
// StartMailboxRow starts a new record holding all of record, for the
// caller to complete and append.
TMailboxRecord ReadMailboxRow(const TStoreTable& direc);
void WriteMailboxRow(TStoreTable& direc, const TMailboxRecord& record);
void StartMailboxRow(TStoreTable& direc, const TMailboxRecord& record);

// The domain row codec: the current domain.dbf record, and a new one
// appended (and flushed) at the end of the table.
TDomainEntry ReadDomainRow(const TStoreTable& domains);
void AppendDomainRow(TStoreTable& domains, const TDomainEntry& entry);

class TDirectory {
 public:
  explicit TDirectory(std::string dataPath);
  ~TDirectory();
  TDirectory(const TDirectory&) = delete;
  TDirectory& operator=(const TDirectory&) = delete;

  // --- the sessions' look-ups, on tables held open ---------------------------

  // A live mailbox by address, in any letter case.
  std::optional<TMailboxRecord> FindByAddress(std::string_view address);
  // A live, active mailbox by POP3 login, in any letter case.
  std::optional<TMailboxRecord> FindByPopLogin(std::string_view login);
  // Stores the password of mailbox id (a first login sets it).
  void SetPassword(long id, std::string_view password);
  // A domain by name, in any letter case.
  std::optional<TDomainEntry> FindDomain(std::string_view domain);
  // Creates a mailbox (and registers its domain) and returns it; nullopt,
  // creating nothing, when a live mailbox already has that address or that
  // login.  Raises EStoreError when no identifier can be had or a table
  // cannot be written.
  std::optional<TMailboxRecord> CreateMailbox(const TNewMailbox& mailbox);

  // --- the control panel's edits, one handle per call ------------------------

  // The live mailboxes with ISACTIVE 1, in table order.
  std::vector<TMailboxRecord> ListActive() const;
  // The live mailbox id; nothing when there is none.
  std::optional<TMailboxRecord> Read(long id) const;
  // Appends a blank live mailbox (checked in, active, mail system
  // "Internet") under a new identifier and returns it.  Raises EStoreError
  // when no identifier can be had or the table cannot be written.
  long CreateBlank() const;
  // Writes every edited field of record to its live record; false when
  // there is no such record.  Raises EStoreError when the write fails.
  bool Write(const TMailboxRecord& record) const;
  // Sets CONALL of mailbox id to 1 or 0; false when there is no such record.
  bool SetCheckedIn(long id, bool checkedIn) const;
  // True when a live record other than id uses address or login (letter
  // case aside; an empty login is no login).  Raises EStoreError when the
  // directory cannot be searched, so that an error never reads as "free".
  bool AddressInUse(std::string_view login, std::string_view address, long id) const;
  // Deletes mailbox id: finds it first, then removes its address from every
  // forward or member list, marks it deleted and marks deleted the incoming
  // mail still waiting for its address, which no later mailbox of the same
  // address is to receive (the message files stay for the sweeper).  False,
  // changing nothing, when there is no such mailbox.
  bool Delete(long id) const;
  // Appends domain to domain.dbf unless it is there (letter case aside); an
  // empty domain is never registered.  True when a record was appended.
  bool RegisterDomain(std::string_view domain) const;
  // Whether domain's record has ISMX 1; a domain without a record is
  // registered (ISMX 0).
  bool DomainIsMx(std::string_view domain) const;
  // Sets ISMX of domain's record (registered first when missing).
  void SetDomainIsMx(std::string_view domain, bool isMx) const;

 private:
  TStoreTable& Direc();
  TStoreTable& Domains();
  std::optional<TMailboxRecord> FirstMatch(const std::string& query);

  std::string dataPath_;
  std::unique_ptr<TStoreTable> direc_;
  std::unique_ptr<TStoreTable> domains_;
};

}  // namespace qp
