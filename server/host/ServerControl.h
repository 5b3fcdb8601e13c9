// The host: what starts, owns and stops the servers of one vexo32 process
// (this folder also holds the service framework, the shutdown guard, the
// session sets that own the servers' threads, the listener and line reader
// the mail servers share, and the catch-and-log helper).  This header: the
// process-wide flags through which the servers are started, stopped,
// queried and hurried, and the fixed order in which the host starts and
// stops them.
//
// Every flag is a std::atomic read and written by many threads without a
// lock.  Each stop request belongs to one server: its start routine clears
// it before the server's thread starts, its stop routine sets it and returns
// at once, and the server's threads test it in their loops.
//
// Which servers exist, and their routines, is the table the program
// installs (ServerTable.h); StartServers and StopServers call them in the
// fixed orders below.  Tests
// put stand-ins in place of a server with RegisterServer.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/Exception.h"

namespace qp {

// --- process-wide flags ----------------------------------------------------

// Set once by the tray shutdown before the servers are stopped; never
// cleared.  Local delivery, the ISP poller, the outbound delivery and the
// schedule server end their current work early when they see it.
extern std::atomic<bool> StopAll;
// Starts an Internet pass at once (admin "ISPSRV CHECKNOW", urgent SMTP
// mail); cleared by the schedule server when a pass starts.
extern std::atomic<bool> CheckNow;
// Set by the SMTP server for urgent mail; cleared after every pass.
extern std::atomic<bool> SendNow;

// Stop requests, one per server.
extern std::atomic<bool> ScheduleStopRequest;
extern std::atomic<bool> SMTPStopRequest;
extern std::atomic<bool> POPStopRequest;
extern std::atomic<bool> AdminStopRequest;

// Running flags, read by the admin "STATE" commands.
extern std::atomic<bool> SMTPRunning;       // SMTP listener while it listens
extern std::atomic<bool> POPRunning;        // POP3 listener while it listens
extern std::atomic<bool> LocalRunning;      // local delivery thread
extern std::atomic<bool> InFaxRunning;      // incoming-fax service, port open

// --- registry of servers ---------------------------------------------------

enum class ServerId {
  Sweeper,   // store sweeper: its start routine sweeps to completion
  Admin,     // admin command server
  Local,     // local delivery thread
  SMTP,      // local SMTP server
  POP,       // local POP3 server
  Schedule,  // schedule server and dial-up link
  InFax,     // incoming-fax service (started only by the admin command)
};

using ServerRoutine = std::function<void()>;

// The registry holds the servers of the installed table until a test
// changes it.
// RegisterServer puts in (or replaces) the start and stop routine of a
// server; either may be empty.
void RegisterServer(ServerId id, std::string name, ServerRoutine start,
                    ServerRoutine stop);
// Removes a server's registration (tests use it to put in their own).
void UnregisterServer(ServerId id);
bool IsServerRegistered(ServerId id);
std::string ServerName(ServerId id);

// Raised by a start routine whose server did not start, with the reason
// (already logged by the server); the admin START answers it.
class EServerNotStarted : public Exception {
 public:
  using Exception::Exception;
};

// Calls the registered start or stop routine of one server; false when no
// routine is registered.  Exceptions of the routine pass to the caller.
bool StartServer(ServerId id);
bool StopServer(ServerId id);

// The running flag of a server (SMTP, POP, Local, InFax); nullptr for the
// servers that have none (Sweeper, Admin, Schedule).
std::atomic<bool>* ServerRunningFlag(ServerId id);

// --- start and stop sequence -----------------------------------------------

// The settings that decide which servers start (the loaded settings of the
// same names).
struct ServerSwitches {
  int sweeper = 1;        // "Sweeper": 0 skips the store sweep
  int localServerOn = 1;  // "Local Server On"
  int smtpServerOn = 1;   // "SMTP Server On"
  int popServerOn = 1;    // "POP Server On"
};

// The switches as LoadSettings left them.
ServerSwitches LoadedServerSwitches();

// Starts the servers of this process, in this order:
//   1. the store sweeper, once per process, run to completion (not when
//      "Sweeper" is 0);
//   2. the admin command server, always;
//   3. local delivery when "Local Server On" is 1;
//   4. the SMTP server when "SMTP Server On" is 1;
//   5. the POP3 server when "POP Server On" is 1;
//   6. the schedule server, always (each pass tests "ISP Server On").
// The incoming-fax service is not started here.
void StartServers(const ServerSwitches& switches);
void StartServers();  // with LoadedServerSwitches()

// True once StartServers has run the sweep step in this process.
bool SweepDone();

enum class StopOrder {
  // Tray shutdown: sets StopAll, then stops local delivery, SMTP, POP3,
  // admin and schedule servers, in this order.
  Tray,
  // Service body: stops local delivery, schedule, SMTP, POP3 and admin
  // servers, in this order; StopAll is left alone.
  Service,
};

// Runs the stop sequence.  Stop routines only request a stop (local
// delivery waits for its thread).  Exceptions pass to the caller.
void StopServers(StopOrder order);

}  // namespace qp
