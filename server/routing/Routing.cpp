// Routing a stored copy: the settings, the recipient, the connection and
// the log lines around the SMTP dialogue.
#include "server/routing/Routing.h"

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/QelSocket.h"
#include "base/RegistryAccess.h"
#include "platform/AsciiText.h"
#include "platform/DebugOutput.h"
#include "base/ErrorLog.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "store/TVMsg.h"

namespace qp {
namespace {

constexpr const char* kLog = "ISP";
constexpr const char* kSection = "ISP";

struct TRoutingSettings {
  bool on = false;
  std::string server;
  int port = 25;
  int timeout = 55;
  std::string onlyDomain;
  bool noQualifiedDomain = false;
};

TRoutingSettings ReadRoutingSettings() {
  TRoutingSettings s;
  s.on = RegReadString(kSection, "Route to other SMTP Server", "0") == "1";
  if (!s.on) return s;
  s.server = RegReadString(kSection, "SMTP Server to route mail to", "");
  s.port = RegReadInteger(kSection, "Route to Port", 25);
  s.timeout = RegReadInteger(kSection, "Route to timeout", 55);
  s.onlyDomain = RegReadString(kSection, "Only Domain to route mail to", "");
  s.noQualifiedDomain = RegReadString(kSection, "Remote SMTP No Qualified Domain", "0") == "1";
  return s;
}

void LogRoutingError(const std::string& text) {
  WriteLog(kLog, "Error routing incoming msg: " + text);
}

// Connects to the routing server; false (logged) when it cannot be reached.
bool ConnectToRoutingServer(TQelSocket& socket, const TRoutingSettings& s) {
  const std::string where = s.server + " on port " + std::to_string(s.port);
  bool connected = false;
  try {
    connected = socket.Connect(s.server, s.port, false, s.timeout);
  } catch (const ESocketError& e) {
    // The log line keeps its wording; the socket error goes to the
    // debugger channel.
    platform::OutputDebugString(("Routing connect to " + where + ": " + e.what()).c_str());
    WriteLog(kLog, "Can not connect to " + where);
    LogRoutingError("Target SMTP server for routing unavailable.");
    return false;
  }
  if (!connected) {
    WriteLog(kLog, "Can not connect to " + where);
    LogRoutingError("Target SMTP server for routing unavailable.");
    return false;
  }
  WriteLog(kLog, "Connected to " + where);
  return true;
}

void Route(TTVMsg& message, const TRoutingWaits& waits) {
  const TRoutingSettings s = ReadRoutingSettings();
  if (!s.on) return;
  const std::string address = RoutingRecipient(message, false);
  if (!s.onlyDomain.empty() &&
      AsciiUpper(address).find(AsciiUpper(s.onlyDomain)) == std::string::npos)
    return;

  TQelSocket socket;
  if (!ConnectToRoutingServer(socket, s)) return;
  TRoutingCopy copy{RoutingSender(message), RoutingRecipient(message, s.noQualifiedDomain),
                    MessageFilePath(GetDataPath(), message.ID).string()};
  std::optional<std::string> error = RunRoutingDialogue(socket, copy, waits);
  if (error && !error->empty()) LogRoutingError(*error);
}

}  // namespace

// A message that names no sender goes from the envelope sender its copy
// keeps as the "Return-Path" header line, not from the null sender: a
// failure at the routing server then still has someone to tell.
std::string RoutingSender(const TTVMsg& message) {
  return message.FRID.empty() ? ReturnPathOf(message.TRACE) : message.FRID;
}

std::string RoutingRecipient(const TTVMsg& message, bool noQualifiedDomain) {
  std::string address =
      message.MasqueradeAddress().empty() ? message.TOID : message.MasqueradeAddress();
  if (!noQualifiedDomain) return address;
  std::string user, domain;
  BareAddress(address, user, domain);
  return address.find('@') == std::string::npos ? address : user;
}

void RouteStoredCopy(TTVMsg& message) { RouteStoredCopy(message, TRoutingWaits{}); }

void RouteStoredCopy(TTVMsg& message, const TRoutingWaits& waits) {
  // Routing never stops the store: whatever goes wrong is logged here.
  RunLogged(kLog, "Error routing incoming msg", [&] { Route(message, waits); });
}

}  // namespace qp
