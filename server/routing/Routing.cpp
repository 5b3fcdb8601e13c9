// Routing to another SMTP server.  Not in this build yet: no copy is sent
// anywhere.
#include "server/routing/Routing.h"

namespace qp {

void RouteStoredCopy(TTVMsg& /*message*/) {
  // No routing yet: every copy stays only in the local store.
}

}  // namespace qp
