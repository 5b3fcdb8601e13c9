// The incoming-fax service: "FAXINSRV START" and "STOP" on the admin port,
// the schedule server's stop before an Internet pass, and the shutdown.
//
// START runs the service on a thread of its own: that thread makes the
// fax module (whose components' notification windows it owns), starts it
// and then runs a message loop, so the receive session's notifications are
// answered for as long as the service runs, whichever admin session
// started it.  STOP asks that thread to end (it closes the port) and joins
// it within a bound.  One lock serialises START and STOP from any thread;
// InFaxRunning (ServerControl.h) is true exactly while the port is open
// with a session waiting for calls.
//
// The faxes go to the folder "Faxes" under the data path (one new file per
// call), those received completely to "Faxes/Outbox" until their mail was
// accepted.
#pragma once

#include <chrono>
#include <string>

namespace qp {

// The longest a stop waits for the service's thread: it ends a call under
// way, hangs up the modem and hands the current mail on.
inline constexpr std::chrono::milliseconds kInFaxStopBound{30000};

// Starts the service; a START while it runs is refused.  Empty when the
// service runs, else why it does not (that line is in the FAX log too).
std::string StartInFaxServer();
// The same as the program's start routine: raises EServerNotStarted with
// the reason when the service does not run.
void StartInFaxServerOrRaise();
// Stops the service when it runs: the port is closed when this returns
// (unless the service thread failed to end within its bound, which is
// logged).
void StopInFaxServer();
// The shutdown: stops the service and waits at most grace for its thread.
bool JoinInFaxServer(std::chrono::milliseconds grace);

// The folders of the service under the data path.
std::string FaxFolder();
std::string FaxOutboxFolder();

}  // namespace qp
