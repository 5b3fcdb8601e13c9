// The process-wide list of dispatchers.  A dispatcher's Handle is its index
// here; the trigger messages carry it in the high word of their second
// parameter, and the port component's window procedure finds the
// dispatcher (and through it the component) by it, under the list's lock,
// so that a dispatcher cannot go away while an event for it is handled.
#pragma once

#include <cstdint>
#include <mutex>

namespace qp::comm {

class TQkBaseDispatcher;

// The port-list lock.
std::recursive_mutex& PortListLock();
// Takes the first empty slot (or appends); returns the handle.
std::int32_t AddToPortList(TQkBaseDispatcher* dispatcher);
// Empties the slot and drops trailing empty slots.
void RemoveFromPortList(std::int32_t handle);
// The dispatcher of a handle, or null.  Call with the lock held.
TQkBaseDispatcher* PortListEntry(std::int32_t handle);

}  // namespace qp::comm
