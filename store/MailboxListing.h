// The new incoming records of a mailbox, as the POP3 server lists them at
// login: records "In" with STATUS 0, not marked deleted, whose TOID is the
// mailbox address (letter case aside), in table order.
//
// Finding them means walking the whole of MESSAGES.DBF, which in a large
// store costs far more than the rest of a session.  So a walk of the whole
// table is kept, grouped by mailbox, and answers later logins for as long
// as the table file has not changed since: its size, identity and
// modification time are compared at every login.  A walk is kept only when
// the table's last change lay well before the walk began, so a change made
// during or after the walk always shows as a later modification time.  A
// table that is still changing is searched for the one mailbox instead.
#pragma once

#include <string>
#include <vector>

namespace qp {

struct TListedRecord {
  std::string id;    // the record's ID as text, trimmed
  std::string toid;  // the record's TOID
};

// The listing of address in the store under dataPath.  Raises the table
// component's errors.
std::vector<TListedRecord> ListMailboxRecords(const std::string& dataPath,
                                              const std::string& address);

}  // namespace qp
