// The file through which one server runs per machine root: "vexo32.lock"
// in the root, held with an exclusive flock for the server's whole run (see
// server/host/ServerLock.h).  Others (the control panel) ask whether a
// server holds it without touching the file: a probe that took the lock,
// even for a moment, could make a server starting just then give up.
#pragma once

#include <filesystem>

namespace qp::platform {

std::filesystem::path serverLockPath();

// The process id of the server that holds the lock of this machine root,
// read from the kernel's table of locks; 0 when none does (the file is
// missing, or nobody holds it).
long serverLockHolder();

}  // namespace qp::platform
