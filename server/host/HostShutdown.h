// The end of the servers, as the service body and the tray host both run
// it: the stop requests in the order's sequence, then one grace period in
// which the work under shutdown guards finishes and the servers' threads
// (their open sessions closed) end, so the process end cuts nothing in
// half.
#pragma once

#include <functional>

#include "server/host/ServerControl.h"

namespace qp {

// Runs the shutdown; whileWaiting, when given, runs between short waits
// (the tray keeps its window drawn).  True when everything ended within
// the grace period.  Exceptions of the stop routines pass to the caller.
bool ShutDownServers(StopOrder order, const std::function<void()>& whileWaiting = {});

}  // namespace qp
