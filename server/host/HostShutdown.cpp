// The host's shutdown sequence.
#include "server/host/HostShutdown.h"

#include <algorithm>
#include <chrono>

#include "server/host/ServerTable.h"
#include "server/host/ShutdownGuard.h"
#include "store/TVMsg.h"

namespace qp {
namespace {

using Clock = std::chrono::steady_clock;
using Wait = std::function<bool(std::chrono::milliseconds)>;

constexpr std::chrono::milliseconds kSlice{50};

std::chrono::milliseconds left(Clock::time_point deadline) {
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(rest, std::chrono::milliseconds(0));
}

// Waits for done() until deadline, in slices with whileWaiting between them
// when it is given.
bool waitUntil(const Wait& done, Clock::time_point deadline,
               const std::function<void()>& whileWaiting) {
  if (!whileWaiting) return done(left(deadline));
  for (;;) {
    whileWaiting();
    if (done(std::min(kSlice, left(deadline)))) return true;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

bool ShutDownServers(StopOrder order, const std::function<void()>& whileWaiting) {
  StopServers(order);
  const auto start = Clock::now();
  const auto deadline = start + kShutdownGrace;
  bool guarded = waitUntil(&WaitForGuardedWork, deadline, whileWaiting);
  // A server whose threads need longer to end gets its own bound.
  bool joined = waitUntil(&JoinServers, std::max(deadline, start + LongestJoinBound()), whileWaiting);
  // Only once nothing stores any more is the router taken away.
  if (guarded && joined) SetCopyRouter(nullptr);
  return guarded && joined;
}

}  // namespace qp
