// The admin command server: a TCP port on which an administrator, or the
// control panel's "Deliver Mail Now", starts, stops and queries the
// servers of this process, asks for an Internet pass at once and ends the
// program.  One session thread per connection; one command a line.
//
// The port takes no login and can end the program, so it listens on the
// loopback address only (the control panel connects to 127.0.0.1).  A
// client that sends nothing, or takes no reply, is dropped after
// kAdminIdleSeconds.  At most kMaxAdminSessions sessions run at once: a
// crowd of idle local connections must not take the threads and
// descriptors the mail servers need; a connection past the bound gets
// kAdminBusyLine and is closed.
//
// The protocol (lines end with CR LF):
//   greeting  "+OK VEXO32 server (version 1.0) at <host> starting. "
//   EXIT      end the program as the tray menu's "Shutdown" does   (no reply)
//   HALT      end the process at once, no server stopped           (no reply)
//   QUIT      "+OK VEXO32 Server signing off." and close
//   ISPSRV    START / STOP switch "ISP Server On" in memory, CHECKNOW asks
//             for a pass now, STATE answers "+OK Running." or "+OK Stoped."
//   LOCALSRV, SMTPSRV, POPSRV, FAXINSRV
//             START / STOP the server, STATE answers by its running flag
// Commands and sub-commands are taken in any letter case; a command word
// is recognised by its first letters ("ISPSRVX STATE" is ISPSRV).  Anything
// else, and a command without a known sub-command, gets no reply.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qp {

inline constexpr int kAdminPort = 8989;
// How long a session waits for a line to be completed once it began.
inline constexpr int kAdminLineSeconds = 600;
// How long a session waits for the first byte of a command line.
inline constexpr int kAdminIdleSeconds = 600;

// Admin sessions served at once.
inline constexpr int kMaxAdminSessions = 8;
inline constexpr const char* kAdminBusyLine = "-ERR Too many sessions, closing connection";

inline constexpr const char* kAdminRunning = "+OK Running.";
inline constexpr const char* kAdminStopped = "+OK Stoped.";
inline constexpr const char* kAdminSignOff = "+OK VEXO32 Server signing off.";

// The greeting sent to each new session.
std::string AdminGreeting();

// Clears the admin stop flag and starts the listener thread.
void StartAdminServer();
// Sets the admin stop flag and tells the listener and the sessions to end;
// does not wait.
void StopAdminServer();
// Waits up to grace for the listener and every session to end after
// StopAdminServer; true when they all did.
bool WaitAdminServerEnded(std::chrono::milliseconds grace);

// What "EXIT" does.  The tray host installs a handler that ends its
// message loop as its "Shutdown" menu item does.  Without one, on the
// service path (no-UI mode) the process is sent the stop signal, which the
// service framework turns into a stop control; otherwise (the tray path
// before its loop runs) the request is kept for TakePendingAdminExit.
void SetAdminExitHandler(std::function<void()> handler);
// True once after an "EXIT" that came while no handler was installed on
// the tray path; clears it.
bool TakePendingAdminExit();
// What "HALT" does; by default the process ends at once with status 0,
// its output flushed, without tearing down what other threads still use.
// Tests replace it.
void SetAdminHaltHandler(std::function<void()> handler);

// The port the listener uses: kAdminPort, unless the environment variable
// QUILLPOST_ADMIN_PORT names another (a second post office on the machine,
// and the many test servers that run side by side).  QP_TEST_ADMIN_IDLE_SECONDS
// shortens the idle bound for tests.
int AdminServerPort();
int AdminIdleSeconds();

}  // namespace qp
