// The one table between the errno values of the POSIX socket calls and the
// Winsock error numbers that the system's messages, logs and callers use
// (a refused connect is 10061 everywhere, a receive that ran into its
// time-out 10060).  Every component that reports a socket failure maps its
// errno through here, so that one number means one thing across the code.
// The error texts are those of the socket component's string table:
// "[" + code + "] " + description, or "Error #" + code without an entry.
#pragma once

#include <string>

namespace qp::platform {

// Winsock error numbers the system refers to by name.
enum WinsockError : int {
  kWsaNoError = 0,
  kWsaBaseErr = 10000,
  kWsaEIntr = 10004,
  kWsaEBadF = 10009,
  kWsaEAcces = 10013,
  kWsaEFault = 10014,
  kWsaEInval = 10022,
  kWsaEMFile = 10024,
  kWsaEWouldBlock = 10035,
  kWsaEInProgress = 10036,
  kWsaEAlready = 10037,
  kWsaENotSock = 10038,
  kWsaEOpNotSupp = 10045,
  kWsaEAfNoSupport = 10047,
  kWsaEAddrInUse = 10048,
  kWsaEAddrNotAvail = 10049,
  kWsaENetDown = 10050,
  kWsaENetUnreach = 10051,
  kWsaEConnAborted = 10053,
  kWsaEConnReset = 10054,
  kWsaENoBufs = 10055,
  kWsaEIsConn = 10056,
  kWsaENotConn = 10057,
  kWsaEShutdown = 10058,
  kWsaETimedOut = 10060,
  kWsaEConnRefused = 10061,
  kWsaEHostDown = 10064,
  kWsaEHostUnreach = 10065,
  kWsaHostNotFound = 11001,
  kWsaTryAgain = 11002,
  kWsaNoRecovery = 11003,
  kWsaNoData = 11004,
};

// The Winsock number of an errno value (0 stays 0).  EAGAIN/EWOULDBLOCK
// give 10035; a caller whose receive ran into its time-out reports
// kWsaETimedOut itself, since POSIX gives EAGAIN there as well.  An errno
// without a Winsock counterpart gives 10000 + errno.
int winsockErrorFromErrno(int err);

// The Winsock number of the calling thread's errno.
int lastWinsockError();

// The Winsock number of a getaddrinfo() result (EAI_*; 0 stays 0).
int winsockErrorFromAddrInfo(int gaiError);

// The socket component's text of a Winsock number, e.g.
// "[10061] Connection refused"; "Error #" + code for a number without one.
// Code 10000 is the table's "no error" entry, "[0] No Error".
std::string winsockErrorText(int code);

}  // namespace qp::platform
