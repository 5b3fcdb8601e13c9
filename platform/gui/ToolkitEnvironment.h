// What the desktop toolkit expects of the process environment before its
// application object is made.
//
// The toolkit keeps its per-user runtime files (sockets, locks) in
// $XDG_RUNTIME_DIR and complains on standard error at every start when a
// service or a shell without a login session leaves it unset.  Such a
// process gets a private folder of the machine root instead, so the
// toolkit is content and the programs start quietly.
#pragma once

namespace qp::platform {

// Call before the toolkit's application object is created.  Leaves a set
// $XDG_RUNTIME_DIR alone.
void prepareToolkitEnvironment();

}  // namespace qp::platform
