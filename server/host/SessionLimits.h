// The time limits of the servers' sessions may be shortened for the tests
// of the real program, which cannot wait minutes for a limit to fire: an
// environment variable named for the limit (QP_TEST_...) gives it in
// seconds.  Unset, empty or not a number from 1 to 65535, the compiled
// limit holds, so a server started normally always has its defaults.
#pragma once

namespace qp {

// The value of the environment variable name, or fallback.
int EnvironmentLimit(const char* name, int fallback);

}  // namespace qp
