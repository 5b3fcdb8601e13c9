// Waiting for and accepting the next connection of a listener, shared by
// the SMTP, POP3 and admin listeners, and turning away a connection that
// comes while a listener's sessions are at their bound.
//
// An accept that fails for want of a resource (the process is out of file
// descriptors, the system out of memory or buffers) does not end the
// listener: the failure is logged, waited out for a second and the accept
// tried again (the failure goes to standard error as well: the log file
// may not open for the same want), so the server serves again as soon as sessions have ended
// and given their descriptors back.
#pragma once

#include <atomic>
#include <string>

namespace qp {

// The wait between two tries after a failed accept.
inline constexpr int kAcceptRetryMs = 1000;

// Waits for a connection on the listening socket while stop is clear and
// accepts it (close-on-exec).  Returns the handle; -1 once stop is set or
// when the listening socket itself fails (that is logged).  logKind and
// name say in which daily log and for which listener a failure is logged.
int AcceptConnection(int listener, const std::atomic<bool>& stop, const std::string& logKind,
                     const std::string& name);

// A connection past a listener's session bound: line (without CR LF) is
// sent without waiting, then the handle is closed; a client that is gone
// already or reads nothing is closed all the same.
void TurnAway(int handle, const std::string& line);

}  // namespace qp
