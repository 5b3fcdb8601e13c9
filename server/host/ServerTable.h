// The servers of the program, named in one table: each one's start and
// stop routine, and the routine that ends its threads at shutdown.  The host's registry starts from this table, so no server
// registers itself and every server's code is linked because the table
// names it.  A server that has no entry here is not part of the program.
#pragma once

#include <chrono>
#include <span>

#include "server/host/ServerControl.h"

namespace qp {

struct ServerTableEntry {
  ServerId id;
  const char* name;
  void (*start)();  // may be nullptr
  void (*stop)();   // may be nullptr
  // After the stop: ends the server's sessions and waits, at most grace,
  // for its threads; true when they ended.  nullptr for a server whose
  // stop routine waits for its thread itself.
  bool (*join)(std::chrono::milliseconds grace);
};

// Every server of the program, in ServerId order.
std::span<const ServerTableEntry> ServerTable();

// The host's shutdown, after StopServers: ends the sessions of every server
// of the table and waits, at most grace in all, until their threads have
// ended; true when they all have.
bool JoinServers(std::chrono::milliseconds grace);

}  // namespace qp
