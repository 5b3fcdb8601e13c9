// Dialling and hanging up the Internet link of a pass.
#include "server/schedule/DialLink.h"

#include <unistd.h>

#include <cerrno>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "platform/AsciiText.h"
#include "server/host/ErrorLog.h"
#include "server/schedule/ScheduleWindow.h"

namespace qp {
namespace {

// Used for failures whose text comes from elsewhere; it adds the "DUN Error: " prefix.
void logDunError(const std::string& text) { WriteLog(kLogISP, "DUN Error: " + text); }

}  // namespace

// Read at every call, so a change of "Active" holds from the next dial or hang-up.
bool DialUpActive() { return RegReadInteger("RAS", "Active", 0) == 1; }

platform::HRASCONN TDialLink::FindDialConnection(const std::string& entryName) {
  // The first live connection whose entry name matches wins.
  for (const platform::RasConnection& link : platform::RasEnumConnections())
    if (AsciiIEquals(link.entry, entryName)) return link.handle;
  return 0;
}

void TDialLink::DialISP(const std::string& entry, const std::string& user, const std::string& password,
                        const std::string& domain) {
  if (!DialUpActive()) return;
  try {
    // Any std::exception from dialling is logged and raised again as EScheduleServer with the same
    // text.
    dial(entry, user, password, domain);
  } catch (const std::exception& e) {
    // Every failure is logged here once more, as the pass expects.
    logDunError(e.what());
    throw EScheduleServer(e.what());
  }
}

void TDialLink::dial(const std::string& entry, const std::string& user, const std::string& password,
                     const std::string& domain) {
  const platform::DialUpPaths paths = platform::dialUpPaths();
  // The link layer counts as loaded only when this process can run its daemon file.
  if (::access(paths.daemon.c_str(), X_OK) != 0) {
    const std::string text = "DUN Error: Failed to load RAS - " + std::to_string(errno & 0xFFFF);
    WriteLog(kLogISP, text);
    throw EScheduleServer(text);
  }
  loaded_ = true;
  dialedByUs_ = true;
  connection_ = FindDialConnection(entry);
  // A connection that is already up is used as it is: dialedByUs_ and loaded_ are cleared so that
  // HangUpISP leaves it alone.
  if (connection_ != 0) {
    dialedByUs_ = false;
    WriteLog(kLogISP, "Using existing DUN connection.");
    loaded_ = false;
    return;
  }
  platform::RasDialParams params;
  params.entry = entry;
  params.user = user;
  params.password = password;
  params.domain = domain.empty() ? "*" : domain;
  connection_ = 0;
  const std::uint32_t code = platform::RasDial(params, connection_);
  if (code != 0) {
    const std::string text = platform::RasGetErrorString(code);
    logDunError(text);
    // RasDial may leave a handle behind on failure; it is hung up because this object made the
    // call, and the state is reset before raising.
    if (connection_ != 0 && dialedByUs_) platform::RasHangUp(connection_);
    connection_ = 0;
    loaded_ = false;
    throw EScheduleServer(text);
  }
  WriteLog(kLogISP, "DUN Status: Dialed succesfully.");
}

void TDialLink::HangUpISP() noexcept {
  try {
    // A link that is not loaded (after a failed dial, or one that was already up) is never hung
    // up.
    if (!DialUpActive() || !loaded_) return;
    if (connection_ != 0 && dialedByUs_) {
      const std::uint32_t code = platform::RasHangUp(connection_);
      if (code != 0) WriteLog(kLogISP, "DUN Error: " + platform::RasGetErrorString(code));
      loaded_ = false;
    }
    // The handle is forgotten even when it was not this object's to hang up.
    connection_ = 0;
  } catch (...) {
    // Whatever the hang-up raises is logged here instead of leaving this noexcept function.
    LogCaught(kLogISP, "Hang-up");
  }
}

}  // namespace qp
