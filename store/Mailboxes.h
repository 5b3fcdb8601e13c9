// TMailboxes: the mailbox directory as the control panel edits it.
//
// The settings window lists the active mailboxes of DIREC.DBF, creates a
// blank record for a new mailbox, writes back what the account dialog
// holds, checks a mailbox in or out, and deletes one; the account dialog
// asks whether an address or login is taken and registers the domains of
// a saved mailbox in domain.dbf.  Every call opens the table it needs on a
// handle of its own and closes it again, so the running server sees each
// change at once and the panel holds no table open between clicks.
// Deletions are deletion marks, never packs: the server may have the
// tables open at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// One DIREC.DBF record with the fields the control panel shows and edits.
struct TMailboxRecord {
  long id = 0;
  std::string address;     // MUSERID
  std::string popLogin;    // POPLOGIN
  std::string password;    // MPASSWORD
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

class TMailboxes {
 public:
  explicit TMailboxes(std::string dataPath);

  // The live mailboxes with ISACTIVE 1, in table order.
  std::vector<TMailboxRecord> ListActive() const;
  // The live mailbox id; nothing when there is none.
  std::optional<TMailboxRecord> Read(long id) const;
  // Appends a blank live mailbox (checked in, active, mail system
  // "Internet") under a new identifier and returns it.  Raises EStoreError
  // when no identifier can be had or the table cannot be written.
  long Create() const;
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

 private:
  std::string dataPath_;
};

}  // namespace qp
