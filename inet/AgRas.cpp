// Dial-up networking component over the link layer.
#include "inet/AgRas.h"

#include <algorithm>
#include <chrono>

#include "platform/MessageBox.h"

namespace qp {

namespace {

void ErrorBox(const std::string& Text) {
  platform::messageBox(Text, "Error", platform::MB_OK | platform::MB_ICONERROR);
}

// Falls back to "RAS error no N" when the link layer has no text for the code, so every ERASError
// carries a message.
std::string ErrorText(std::uint32_t Code) {
  const std::string text = platform::RasGetErrorString(Code);
  return text.empty() ? "RAS error no " + std::to_string(Code) : text;
}

}  // namespace

ERASError::ERASError(std::uint32_t Code) : Exception(ErrorText(Code)), code_(Code) {}

TagRas::TagRas() { LoadEntries(); }

void TagRas::LoadEntries() { entries_ = platform::RasEnumEntries(); }

// Reloads the entry list on each call, so the answer follows the current phone book rather than
// the one read at construction.
bool TagRas::HasEntries() {
  LoadEntries();
  return !entries_.empty();
}

// The checks run in a fixed order: an empty value clears without looking at the entries, a missing
// phone book or an up link leaves Service unchanged, and only an unknown name clears it.
void TagRas::SetService(const std::string& Value) {
  if (Value.empty()) {
    service_.clear();
    return;
  }
  if (!HasEntries()) {
    ErrorBox("TagRas component was unable to detect\rRAS on your system.");
    return;
  }
  if (connected_) {
    ErrorBox("This property can be set only before\restablishing the connection");
    return;
  }
  if (std::find(entries_.begin(), entries_.end(), Value) == entries_.end()) {
    ErrorBox("Invalid service name");
    service_.clear();
    return;
  }
  service_ = Value;
}

std::string TagRas::StateText(std::uint32_t State) {
  switch (State) {
    case 0: return "Opening port...";
    case 2:
    case 3:
    case 4: return "Connecting...";
    case 5:
    case 19: return "Verifying user name and password...";
    case 14: return "Authenticated.";
    case 21: return "Logging on to network...";
    case platform::kRasConnected: return "Connected.";
    default: return {};
  }
}

void TagRas::status(std::uint32_t State) {
  if (OnStatusChange) OnStatusChange(*this, StateText(State));
}

// A link of Service (or, unless ForceService, any link) that is up and not
// the one held already.
bool TagRas::findExisting() {
  // The first up link of Service whose handle differs from the one held wins; failing that, with
  // ForceService off, the first link of any entry is taken, which may be the held one.
  const std::vector<platform::RasConnection> links = platform::RasEnumConnections();
  for (const platform::RasConnection& link : links) {
    if (link.entry == service_ && link.handle != handle_) {
      handle_ = link.handle;
      return true;
    }
  }
  if (ForceService || links.empty()) return false;
  handle_ = links.front().handle;
  return true;
}

void TagRas::Connect() {
  // A link taken over is marked as not dialled here, so Disconnect leaves it up.
  if (findExisting()) {
    connected_ = true;
    dialledHere_ = false;
    return;
  }
  if (service_.empty()) return;
  dialledHere_ = true;
  handle_ = 0;
  connected_ = false;
  status(0);
  platform::HRASCONN handle = 0;
  // A TimeOut of zero or below still bounds the dial, to one second.
  const std::uint32_t code = platform::RasDial({service_, "", Password, ""}, handle,
                                               std::chrono::seconds(TimeOut > 0 ? TimeOut : 1));
  if (code != 0) {
    // A failed dial can still hand back a handle; it is hung up before the throw so no half-made
    // link is left open.
    if (handle != 0) platform::RasHangUp(handle);
    throw ERASError(code);
  }
  handle_ = handle;
  std::uint32_t state = 0;
  // Connected only when the status query succeeds and reports the connected state; OnStatusChange
  // still gets whatever state was read, 0 if the query failed.
  if (platform::RasGetConnectStatus(handle_, state) == 0 && state == platform::kRasConnected) connected_ = true;
  status(state);
}

// Only a link dialled here is hung up, but the flags and handle are reset either way.
void TagRas::Disconnect() {
  if (dialledHere_ && handle_ != 0) {
    platform::RasHangUp(handle_);
    if (OnDisconnected) OnDisconnected(*this);
  }
  connected_ = false;
  dialledHere_ = false;
  handle_ = 0;
}

}  // namespace qp
