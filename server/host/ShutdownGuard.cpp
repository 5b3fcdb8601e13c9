// Counting of work that the process end must wait for.
#include "server/host/ShutdownGuard.h"

#include <condition_variable>
#include <mutex>

namespace qp {

struct ShutdownGuard::State {
  std::mutex lock;
  std::condition_variable idle;
  int count = 0;
};

namespace {

// Shared by the process and every guard held.
const std::shared_ptr<ShutdownGuard::State>& sharedState() {
  static const auto instance = std::make_shared<ShutdownGuard::State>();
  return instance;
}

}  // namespace

ShutdownGuard::ShutdownGuard() : state_(sharedState()) {
  std::lock_guard guard(state_->lock);
  ++state_->count;
}

ShutdownGuard::~ShutdownGuard() {
  std::lock_guard guard(state_->lock);
  if (--state_->count == 0) state_->idle.notify_all();
}

int GuardedWorkCount() {
  auto& s = *sharedState();
  std::lock_guard guard(s.lock);
  return s.count;
}

bool WaitForGuardedWork(std::chrono::milliseconds grace) {
  auto& s = *sharedState();
  std::unique_lock lock(s.lock);
  return s.idle.wait_for(lock, grace, [&] { return s.count == 0; });
}

}  // namespace qp
