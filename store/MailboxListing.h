// The new incoming records of a mailbox, as the POP3 server lists them at
// login: records "In" with STATUS 0, not marked deleted, whose TOID is the
// mailbox address (letter case aside), in table order.
//
// The walk reads only the mailbox's own records through that tag, so a
// login costs in proportion to the mailbox, not to the store.
#pragma once

#include <string>
#include <vector>

#include "platform/ChangeStamp.h"

namespace qp {

// One listed record: what a listing needs of it.
struct TListedRecord {
  long id = 0;
  std::string toid;
};

// The listing of address in the store under dataPath.  Raises EStoreError
// when the table cannot be read.
std::vector<TListedRecord> ListMailboxRecords(const std::string& dataPath,
                                              const std::string& address);

// The stamp of what a listing is made of: the files of MESSAGES.DBF (any
// record appended, changed or marked deleted by any process) and the spool
// folder (message files created, removed or renamed).  A listing built
// after a settled stamp stays true while a new stamp equals it.
platform::TChangeStamp MailboxListingStamp(const std::string& dataPath);

}  // namespace qp
