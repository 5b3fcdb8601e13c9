// The error family of the message store, and the one way the store's
// callers log a store error they do not pass on.
//
// Store routines raise EStoreError when a table or file of the store cannot
// be used.  Where a caller goes on regardless (a record tried again at the
// next pass, a lock that others hold), it logs the cause under "ISP", the
// log of the store's own upkeep, so that an administrator can tell a broken
// store from an ordinary refusal.
#pragma once

#include <exception>
#include <string_view>

#include "base/Exception.h"

namespace qp {

class EStoreError : public Exception {
 public:
  using Exception::Exception;
};

// Logs "<what>: <cause>" in the ISP log and on the debugger channel.
// Never throws.
void LogStoreError(std::string_view what, const std::exception& cause);

}  // namespace qp
