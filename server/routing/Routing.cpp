// Routing to another SMTP server.  Not in this build yet: no copy is sent
// anywhere.
#include "server/routing/Routing.h"

#include "server/TVMsg.h"

namespace qp {

void RouteStoredCopy(TTVMsg& /*message*/) {
  // No routing yet: every copy stays only in the local store.
}

void TTVMsg::RelayToServer() {
  try {
    RouteStoredCopy(*this);
  } catch (...) {
    // Routing failures are its own to log; the store goes on.
  }
}

}  // namespace qp
