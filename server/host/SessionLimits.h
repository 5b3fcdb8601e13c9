// The time limits of the servers' sessions (and the admin port) may be
// given other values for the tests of the real program, which cannot wait
// minutes for a limit to fire: an environment variable named for the value
// (QP_TEST_...) gives it.  Unset, empty or not a number from 1 to 65535,
// the compiled value holds, so a server started normally always has its
// defaults.
#pragma once

namespace qp {

// The value of the environment variable name, or fallback.
int EnvironmentNumber(const char* name, int fallback);

}  // namespace qp
