// The SMTP sessions' shared memory budget.
#include "server/smtp/MemoryBudget.h"

#include <algorithm>

namespace qp {

TMemoryBudget::TShare TMemoryBudget::Take(std::uint64_t bytes) {
  // The request is clamped to the whole budget, so even an oversized one is granted once the
  // budget is idle.
  bytes = std::min(bytes, total_);
  std::unique_lock guard(lock_);
  freed_.wait(guard, [&] { return used_ + bytes <= total_; });
  used_ += bytes;
  return TShare(*this, bytes);
}

void TMemoryBudget::Give(std::uint64_t bytes) {
  {
    std::lock_guard guard(lock_);
    used_ -= bytes;
  }
  // All waiters are woken after the lock is released, since shares of different sizes may now fit.
  freed_.notify_all();
}

}  // namespace qp
