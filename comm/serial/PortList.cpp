// Process-wide list of the open ports' dispatchers.
#include "comm/serial/PortList.h"

#include <vector>

namespace qp::comm {

namespace {
// A function-local static, so the list exists from its first use.
std::vector<TQkBaseDispatcher*>& Entries() {
  static std::vector<TQkBaseDispatcher*> entries;
  return entries;
}
}  // namespace

// Recursive, so a thread already holding the lock can call functions that take it again, such as
// AddToPortList or RemoveFromPortList.
std::recursive_mutex& PortListLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::int32_t AddToPortList(TQkBaseDispatcher* dispatcher) {
  std::lock_guard guard(PortListLock());
  auto& entries = Entries();
  // The lowest empty slot is reused: with handles 0, 1 and 2 taken and 1 removed, the next add
  // gets handle 1.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == nullptr) {
      entries[i] = dispatcher;
      return static_cast<std::int32_t>(i);
    }
  }
  entries.push_back(dispatcher);
  return static_cast<std::int32_t>(entries.size() - 1);
}

void RemoveFromPortList(std::int32_t handle) {
  std::lock_guard guard(PortListLock());
  auto& entries = Entries();
  // A handle outside the list is ignored.
  if (handle < 0 || static_cast<std::size_t>(handle) >= entries.size()) return;
  entries[static_cast<std::size_t>(handle)] = nullptr;
  while (!entries.empty() && entries.back() == nullptr) entries.pop_back();
}

TQkBaseDispatcher* PortListEntry(std::int32_t handle) {
  // Takes no lock itself; the bounds check matters because the list shrinks when its trailing
  // slots are emptied.
  auto& entries = Entries();
  if (handle < 0 || static_cast<std::size_t>(handle) >= entries.size()) return nullptr;
  return entries[static_cast<std::size_t>(handle)];
}

}  // namespace qp::comm
