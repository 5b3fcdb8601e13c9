/*
 * The environment is checked on every call, so the switch can change while the process runs.
 */
#include "platform/DebugOutput.h"

#include <cstdio>
#include <cstdlib>

namespace qp::platform {

void OutputDebugString(const char* text) {
  if (std::getenv("QP_DEBUG_OUTPUT") != nullptr) std::fputs(text, stderr);
}

}  // namespace qp::platform
