// What the desktop toolkit expects of the process environment before its
// application object is made.
//
// The toolkit keeps its per-user runtime files (sockets, locks) in
// $XDG_RUNTIME_DIR and complains on standard error at every start when a
// service or a shell without a login session leaves it unset.  Such a
// process gets a private folder of the machine root instead, so the
// toolkit is content and the programs start quietly.  A program that only
// looks at the machine root (the control panel) takes a folder of the
// user's under the temporary folder instead, so that it leaves the root as
// it found it.
#pragma once

#include <filesystem>

namespace qp::platform {

// Call before the toolkit's application object is created.  Leaves a set
// $XDG_RUNTIME_DIR alone; otherwise makes folder (default: the machine
// root's "runtime") private and names it there.
void prepareToolkitEnvironment();
void prepareToolkitEnvironment(const std::filesystem::path& folder);

// The user's own runtime folder under the temporary folder.
std::filesystem::path userToolkitRuntimeFolder();

}  // namespace qp::platform
