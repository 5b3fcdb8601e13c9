// The servers of the program, named in one table: each one's start and
// stop routine.  The host's registry starts from this table, so no server
// registers itself and every server's code is linked because the table
// names it.  A server that has no entry here is not part of the program.
#pragma once

#include <span>

#include "server/host/ServerControl.h"

namespace qp {

struct ServerTableEntry {
  ServerId id;
  const char* name;
  void (*start)();  // may be nullptr
  void (*stop)();   // may be nullptr
};

// Every server of the program, in ServerId order.
std::span<const ServerTableEntry> ServerTable();

}  // namespace qp
