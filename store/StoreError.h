// The error family of the message store.
//
// Store routines raise EStoreError when a table or file of the store cannot
// be used.  Where a caller goes on regardless (a record tried again at the
// next pass, a lock that others hold), it logs the cause with LogCaught
// (base/ErrorLog.h) under "ISP", the log of the store's own upkeep, so that
// an administrator can tell a broken store from an ordinary refusal.
#pragma once

#include "base/Exception.h"

namespace qp {

class EStoreError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace qp
