// Dial-up links: what Dial-Up Networking is on this system, the
// point-to-point daemon pppd.
//
//   - The phone book is the daemon's peers folder (one file per entry);
//     listing the entries lists the folder.
//   - Dialling runs "pppd call ENTRY linkname ENTRY updetach file OPTIONS":
//     the user name and password go in a private options file, never on
//     the command line; the daemon returns once the link is up or has
//     failed, and its exit code becomes the result code (600 + code, with
//     the daemon's documented meaning as text).
//   - A connection is a link whose pid file (ppp-ENTRY.pid in the run
//     folder) names a live daemon; its handle is that process id.
//   - Hanging up ends that daemon and waits for it within a bound.
//
// Where the peers folder, the daemon and its run folder are comes from
// dialup.conf in the machine root ("peers=", "daemon=", "rundir=" lines);
// without it the system's own (/etc/ppp/peers, /usr/sbin/pppd, /var/run).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qp::platform {

using HRASCONN = std::uint32_t;  // the daemon's process id; 0 is none

// Result codes (0 is success).
constexpr std::uint32_t kRasDaemonBase = 600;            // + the daemon's exit code
constexpr std::uint32_t kRasEntryNotFound = 623;         // no such phone-book entry
constexpr std::uint32_t kRasDaemonNotStarted = 650;      // the daemon could not be run
constexpr std::uint32_t kRasDialTimedOut = 651;          // no outcome within the dial bound
constexpr std::uint32_t kRasNoLinkAfterDial = 652;       // exit 0 but no pid file of the link
constexpr std::uint32_t kRasNoConnection = 668;          // the handle names no live link
constexpr std::uint32_t kRasHangUpTimedOut = 669;        // the daemon outlived the hang-up bound

// The connection state of a live link.
constexpr std::uint32_t kRasConnected = 0x2000;
constexpr std::uint32_t kRasDisconnected = 0x2001;

struct DialUpPaths {
  std::filesystem::path peers;
  std::filesystem::path daemon;
  std::filesystem::path runDir;
};

// The paths as dialup.conf in the machine root gives them.
DialUpPaths dialUpPaths();

struct RasConnection {
  HRASCONN handle = 0;
  std::string entry;
};

struct RasDialParams {
  std::string entry;
  std::string user;
  std::string password;
  std::string domain;  // "DOMAIN\user" is handed over when set (and not "*")
};

// The phone-book entries, sorted by name (hidden files and backups ending
// in "~" left out); empty when the folder is missing.
std::vector<std::string> RasEnumEntries();

// Dials and waits for the outcome, at most Bound.  On success Handle names
// the new link.  Returns 0 or a result code.
std::uint32_t RasDial(const RasDialParams& Params, HRASCONN& Handle,
                      std::chrono::seconds Bound = std::chrono::seconds(300));

// The live links.
std::vector<RasConnection> RasEnumConnections();

// kRasConnected or kRasDisconnected in State; 0, or kRasNoConnection when
// the handle names no link.
std::uint32_t RasGetConnectStatus(HRASCONN Handle, std::uint32_t& State);

// Ends the link's daemon (SIGTERM, then SIGKILL after Bound) and waits for
// it.  0, kRasNoConnection or kRasHangUpTimedOut.
std::uint32_t RasHangUp(HRASCONN Handle, std::chrono::seconds Bound = std::chrono::seconds(10));

// The text of a result code; empty for a code without one.
std::string RasGetErrorString(std::uint32_t Code);

}  // namespace qp::platform
