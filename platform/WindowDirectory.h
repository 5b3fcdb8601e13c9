// The directory of top-level windows shared by all processes of the machine.
//
// A process publishes each of its top-level windows (class name, caption) as
// one entry file under <root>/windows-layer/; any process finds windows by
// class and/or caption as FindWindow did.  An entry records the owner's pid
// and the start time of that process, so an entry whose owner has ended
// (or whose pid now belongs to another program) is never found and is
// removed by the next search.
//
// Requests ("ACTIVATE" to restore a window and bring it forward, or any other
// short text) reach the owner through a unix datagram socket per process
// (<root>/windows-layer/<pid>.sock) watched by a thread of this layer, which
// calls the handler given at publishing time.  The handler runs on that
// thread: a GUI owner hands the request over to its GUI thread itself, with
// a queued (not a blocking) call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qp::platform {

// Identifies a published window machine-wide: "<pid>.<sequence>".
using WindowId = std::string;

// The request that asks an owner to restore a window and bring it forward.
inline constexpr const char* kActivateRequest = "ACTIVATE";

using WindowRequestHandler = std::function<void(const WindowId& id, const std::string& request)>;

struct WindowInfo {
  WindowId id;
  pid_t pid = 0;
  std::string className;
  std::string caption;
  std::uint64_t sequence = 0;  // publishing order within the machine root
};

// Publishes a top-level window of this process; returns its id (empty when
// the entry could not be written).  handler receives the requests sent to
// this window and may be empty.
WindowId publishWindow(const std::string& className, const std::string& caption,
                       WindowRequestHandler handler = {});
// Changes the caption of a window this process published.
bool updateCaption(const WindowId& id, const std::string& caption);
// Removes a window this process published.
void unpublish(const WindowId& id);

// The first live window (in publishing order) whose class and caption match
// exactly; an empty className or caption matches any.
std::optional<WindowInfo> findWindow(const std::string& className, const std::string& caption);
// Every live window that matches, in publishing order.
std::vector<WindowInfo> findWindows(const std::string& className, const std::string& caption);

// Delivers request to the owner of window id; false when the window or its
// owner is gone.
bool sendWindowRequest(const WindowId& id, const std::string& request);
inline bool requestActivation(const WindowId& id) { return sendWindowRequest(id, kActivateRequest); }

// True when the process pid exists (not counting zombies).
bool processAlive(pid_t pid);

}  // namespace qp::platform
