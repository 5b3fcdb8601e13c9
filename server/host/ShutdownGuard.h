// Work that must not be cut in half when the process ends: a session or
// pass that is writing a record or moving a file into place holds a
// ShutdownGuard while it does.  The host's shutdown, after it has sent the
// stop requests, waits until no guard is held (or a grace period has
// passed) before the process ends, so no record or file is left
// half-written.  A guard is cheap: a count under one mutex, and a notify
// only when the count drops to zero.  Each guard holds a share of that
// count's state, so a guard released while the process ends still finds
// it.
#pragma once

#include <chrono>
#include <memory>

namespace qp {

class ShutdownGuard {
 public:
  ShutdownGuard();
  ~ShutdownGuard();
  ShutdownGuard(const ShutdownGuard&) = delete;
  ShutdownGuard& operator=(const ShutdownGuard&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The number of guards held now.
int GuardedWorkCount();

// Waits until no guard is held, at most grace; true when none is.
bool WaitForGuardedWork(std::chrono::milliseconds grace);

// The grace period of the host's shutdown.
inline constexpr std::chrono::milliseconds kShutdownGrace{10000};

}  // namespace qp
