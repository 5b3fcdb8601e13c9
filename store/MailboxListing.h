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
//
// A TMailboxListing owns one kept walk; ListMailboxRecords answers from the
// listing of the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store/MessageRecord.h"

namespace qp {

class TMailboxListing {
 public:
  // The records of address in the store under dataPath (ID and TOID
  // filled).  Raises EStoreError when the table cannot be read.
  std::vector<TMessageRecord> List(const std::string& dataPath, const std::string& address);

  // What identifies one state of the table file.
  struct TableStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modifiedNs = 0;
    bool operator==(const TableStamp&) const = default;
  };

 private:
  std::mutex lock_;
  std::string tablePath_;
  TableStamp stamp_;
  bool valid_ = false;
  std::map<std::string, std::vector<TMessageRecord>> byMailbox_;  // by lowered TOID
};

// The listing of address in the store under dataPath, from the listing of
// this process.  Raises EStoreError when the table cannot be read.
std::vector<TMessageRecord> ListMailboxRecords(const std::string& dataPath,
                                               const std::string& address);

}  // namespace qp
