// Steps shared by the receive and the send state procedures.
#include "comm/fax/FaxEngineSteps.h"

#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxCapabilities.h"
#include "comm/fax/FaxModem.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

// The data-available message clears the trigger, so it always passes. A zero trigger is a call
// tied to no timer and passes too. Any other trigger passes only when it equals one of the
// session's four triggers that is above zero, so a slot of 0 or less never matches.
bool AcceptsTrigger(const AbstractFaxData& fax, std::uint32_t message, std::uintptr_t& trigger) {
  if (message == APW_TRIGGERAVAIL) trigger = 0;
  if (trigger == 0) return true;
  for (std::int32_t own :
       {fax.StatusTrigger, fax.ReplyTrigger, fax.OutFreeTrigger, fax.OutEmptyTrigger})
    if (own > 0 && trigger == static_cast<std::uintptr_t>(own)) return true;
  return false;
}

// Runs when the status timer fired or ForceStatus asks for a report. ForceStatus is cleared before
// the notification goes out. A forced report without the timer returns false, so the round goes
// on.
bool ReportStatus(FaxEngine& engine, std::uintptr_t trigger) {
  AbstractFaxData& fax = *engine.Fax;
  bool statusTimer = fax.StatusTrigger > 0 && trigger == static_cast<std::uintptr_t>(fax.StatusTrigger);
  if (!statusTimer && !engine.Modem->ForceStatus) return false;
  engine.Modem->ForceStatus = false;
  NotifyFaxStatus(engine, false, false);
  // The status timer is re-armed only with a positive trigger and a port; the software side has no
  // copy to restart.
  if (fax.StatusTrigger > 0 && fax.Port)
    fax.Port->SetTimerTrigger(fax.StatusTrigger, SecondsToTicks(fax.StatusInterval), true);
  return statusTimer;
}

void NoteUserAbort(FaxEngine& engine) {
  SetFaxStatus(engine, fpsAbort);
  engine.Fax->LastError = ecCancelRequested;
}

void ArmReplyTimer(FaxEngine& engine, std::int32_t ticks) {
  if (engine.Fax->ReplyTrigger > 0 && engine.Fax->Port)
    engine.Fax->Port->SetTimerTrigger(engine.Fax->ReplyTrigger, ticks, true);
  StartTickTimer(engine.Modem->ReplyTimer, ticks);
}

bool Contains(const std::string& text, const std::string& what) {
  return !what.empty() && text.find(what) != std::string::npos;
}

// The response keeps at most the last 128 characters. FrameDle remembers a DLE just seen. A second
// DLE only clears it, so DLE DLE is data and a later ETX cannot end a frame. On DLE ETX the frame
// bytes stay in the response for the caller.
ModemInput FeedModemChar(ModemFaxData& m, char c, std::string& line) {
  if (m.Response.size() >= 128) m.Response.erase(0, 1);
  m.Response += c;
  if (m.FrameDle) {
    m.FrameDle = false;
    if (c == kEtx) return ModemInput::Frame;
  } else if (c == kDle) {
    m.FrameDle = true;
  }
  // The line matcher sees every character, frame bytes included. A completed line clears FrameDle,
  // so a stray DLE cannot carry over into the next line. A blank line reports None.
  if (!m.LineMatch.Feed(c)) return ModemInput::None;
  line = TrimText(m.Response);
  m.Response.clear();
  m.FrameDle = false;
  return line.empty() ? ModemInput::None : ModemInput::Line;
}

}  // namespace qp::comm
