// Counting of work that the process end must wait for.
#include "server/host/ShutdownGuard.h"

#include <condition_variable>
#include <mutex>

namespace qp {
namespace {

struct GuardState {
  std::mutex lock;
  std::condition_variable idle;
  int count = 0;
};

// Never destroyed: guards may still be released while the process exits.
GuardState& state() {
  static auto* instance = new GuardState;
  return *instance;
}

}  // namespace

ShutdownGuard::ShutdownGuard() {
  std::lock_guard guard(state().lock);
  ++state().count;
}

ShutdownGuard::~ShutdownGuard() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  if (--s.count == 0) s.idle.notify_all();
}

int GuardedWorkCount() {
  std::lock_guard guard(state().lock);
  return state().count;
}

bool WaitForGuardedWork(std::chrono::milliseconds grace) {
  auto& s = state();
  std::unique_lock lock(s.lock);
  return s.idle.wait_for(lock, grace, [&] { return s.count == 0; });
}

}  // namespace qp
