// Named points in the durable write paths where a test can make the
// process die as kill -9 would, to show what survives each step.
//
// QUILLPOST_EXIT_AT="name:n" makes the process _exit at once the n-th time
// (counted from 1; ":n" may be left out for the first time) it passes the
// point called name.  Unset, a point costs one comparison.
#pragma once

namespace qp::platform {

// Ends the process without any clean-up when QUILLPOST_EXIT_AT names this
// point and its count is reached.
void PassCrashPoint(const char* name);

}  // namespace qp::platform
