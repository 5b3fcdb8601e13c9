// The old place of server/host/ServerControl.h, kept only for the store's
// files that still include it and still register their server from a
// static object.  The host's table of servers (host/ServerTable.cpp) names
// every server now, so such a registration only repeats its entry; this
// header goes once those files include the new place.
#pragma once

#include "server/host/ServerControl.h"

namespace qp {

struct ServerRegistration {
  ServerRegistration(ServerId id, const char* name, void (*start)(), void (*stop)()) {
    RegisterServer(id, name, start ? ServerRoutine(start) : ServerRoutine(),
                   stop ? ServerRoutine(stop) : ServerRoutine());
  }
};

}  // namespace qp
