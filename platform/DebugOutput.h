// The debugger channel: traces a component writes for a developer watching
// the process.  There is no debugger to listen here, so the text goes to
// standard error, and only while QP_DEBUG_OUTPUT is set in the environment.
#pragma once

namespace qp::platform {

void OutputDebugString(const char* text);

}  // namespace qp::platform
