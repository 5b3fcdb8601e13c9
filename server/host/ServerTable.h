// The shape of the program's table of servers: each one's start and stop
// routine, and the routine that ends its threads at shutdown.  The program
// names its servers in such a table (server/app) and installs it before
// its first StartServers, so the host knows no server by name and no
// server registers itself.
#pragma once

#include <chrono>
#include <span>

#include "server/host/ServerControl.h"
#include "store/TVMsg.h"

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
  // The least time the shutdown gives join, when longer than the common
  // grace: a stop that hangs up a modem takes its own time, and the
  // process must not end under a thread that is still using it.
  std::chrono::milliseconds joinBound{0};
};

// Puts the servers of the table into the registry (replacing what the
// registry held for them) and keeps the table for JoinServers; router is
// the routine every copy stored after StartServers is offered to (nullptr:
// none).  The table must outlive the process's servers.
void InstallServerTable(std::span<const ServerTableEntry> servers, TCopyRouter router);

// The table installed last (empty before the first install).
std::span<const ServerTableEntry> InstalledServerTable();

// The installed router (nullptr when none).
TCopyRouter InstalledCopyRouter();

// The host's shutdown, after StopServers: ends the sessions of every server
// of the installed table and waits, at most grace in all, until their
// threads have ended; true when they all have.
bool JoinServers(std::chrono::milliseconds grace);

// The longest joinBound of the installed table (0 when none).
std::chrono::milliseconds LongestJoinBound();

}  // namespace qp
