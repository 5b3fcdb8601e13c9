// What vexo32 is made of: its servers, in ServerId order, each with its
// start, stop and join routine, and the routing of stored copies.  The
// program installs them into the host before it starts any server; the
// host itself names no server.
#pragma once

#include <span>

#include "server/host/ServerTable.h"

namespace qp {

std::span<const ServerTableEntry> ProgramServers();

// Installs ProgramServers() into the host, with routing as the copy router.
void InstallProgramServers();

}  // namespace qp
