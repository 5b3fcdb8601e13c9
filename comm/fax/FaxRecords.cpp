// Session records, status texts and the notifications of the fax engine.
#include "comm/fax/FaxRecords.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "base/LogWriter.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

// The codes follow the fps values in FaxRecords.h; a code in a gap, such as 9 to 19, returns an
// empty text.
std::string FaxStatusText(std::int32_t code) {
  switch (code) {
    case 1: return "Initializing modem for fax processing";
    case 2: return "Dialing";
    case 3: return "Busy, waiting until redial...";
    case 4: return "Sending page data";
    case 5: return "Sending EOP";
    case 6: return "Error sending page";
    case 7: return "Page accepted by remote";
    case 8: return "Connecting...";
    case 20: return "Waiting for incoming call";
    case 21: return "No connect on this call";
    case 22: return "Answering incoming call";
    case 23: return "Incoming call validated as fax";
    case 24: return "Getting page data";
    case 25: return "Getting end-of-page signal";
    case 26: return "Getting end-of-document status";
    case 27: return "Getting hangup command";
    case 28: return "Got Class 2 FHNG code";
    case 40: return "Getting connection params";
    case 41: return "Got called-station ID";
    case 42: return "User abort";
    case 43: return "Finished";
    default: return "";
  }
}

// Continuing a match compares exactly, but after a mismatch the match restarts on a character
// equal to the first pattern character in either case. With CR LF, the input CR CR LF gives Index
// 1, then 1 again, then 2, so the call returns true and Index goes back to 0. Pattern must not be
// empty.
bool SequenceMatcher::Feed(char c) {
  if (Index < Pattern.size() && c == Pattern[Index]) {
    ++Index;
  } else if (std::toupper(static_cast<unsigned char>(c)) ==
             std::toupper(static_cast<unsigned char>(Pattern[0]))) {
    Index = 1;
  } else {
    Index = 0;
  }
  if (Index < Pattern.size()) return false;
  Index = 0;
  return true;
}

int InitAbstractFaxData(AbstractFaxData& fax, const std::string& stationId,
                        TQkBaseDispatcher* port, platform::HWND window) {
  // Assigning a fresh record resets every field to its default, including triggers, options and
  // file names; the call always returns 0.
  fax = AbstractFaxData{};
  fax.LocalStationId = stationId.substr(0, 20);
  fax.Port = port;
  fax.Window = window;
  return 0;
}

void SetModemInitString(ModemFaxData& modem, const std::string& text) {
  std::string up;
  for (char c : text) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // rfind at position 0 only tests for an "AT" prefix, and an empty text stays empty. "e0q0"
  // becomes "ATE0Q0", and the 40-character cut counts the added prefix.
  if (!up.empty() && up.rfind("AT", 0) != 0) up = "AT" + up;
  modem.ModemInit = up.substr(0, 40);
}

void SetInitBaudRate(FaxEngine& engine, std::int32_t initBaud, std::int32_t normalBaud,
                     bool applyNow) {
  ModemFaxData& modem = *engine.Modem;
  modem.InitBaud = initBaud;
  modem.NormalBaud = normalBaud;
  TQkBaseDispatcher* port = engine.Fax->Port;
  if (!port) return;
  std::uint32_t baud = 0, parity = 0, bits = 0, stop = 0;
  // The current line settings are read so that a speed change keeps the parity, data bits and stop
  // bits.
  port->GetLine(baud, parity, bits, stop);
  if (modem.NormalBaud == 0) modem.NormalBaud = static_cast<std::int32_t>(baud);
  // An initBaud of 0 never switches the speed, even with applyNow.
  if (applyNow && initBaud != 0) {
    port->SetLine(static_cast<std::uint32_t>(initBaud), parity, bits, stop);
    modem.InitBaudInUse = true;
  }
}

std::optional<std::intptr_t> TrySendFaxNotification(const FaxEngine& engine,
                                                    std::uint32_t message, std::uintptr_t wParam,
                                                    std::intptr_t lParam) {
  platform::HWND window = engine.Fax->Window;
  if (window == 0) return std::nullopt;
  platform::LRESULT result = 0;
  // SMTO_ABORTIFHUNG makes the send give up on a hung window; otherwise the wait is bounded by
  // kNotifyTimeoutMs.
  if (!platform::SendMessageTimeout(window, message, wParam, lParam,
                                    platform::SMTO_BLOCK | platform::SMTO_ABORTIFHUNG,
                                    kNotifyTimeoutMs, &result)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(message));
    WriteLog(kLogFAX, std::string("Fax engine: the notification 0x") + hex +
                          " was not answered (error " +
                          std::to_string(platform::GetLastWindowError()) + ")");
    return std::nullopt;
  }
  return result;
}

std::intptr_t SendFaxNotification(const FaxEngine& engine, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam) {
  // Folds a missing answer into 0, so callers cannot tell a window that did not answer from one
  // that answered 0.
  return TrySendFaxNotification(engine, message, wParam, lParam).value_or(0);
}

static std::intptr_t HandleParam(FaxEngine& engine) {
  // The engine's address is passed as lParam, identifying which engine sent the notification.
  return reinterpret_cast<std::intptr_t>(&engine);
}

bool NotifyNextFax(FaxEngine& engine) {
  // Only the low byte of the answer counts; no window or no answer gives 0, which means no next
  // fax.
  return (SendFaxNotification(engine, kFaxNextMsg, 0, HandleParam(engine)) & 0xFF) != 0;
}

void NotifyFaxStatus(FaxEngine& engine, bool first, bool last) {
  // Bit 0 is first, bit 1 last.
  std::uintptr_t flags = (first ? 1u : 0u) | (last ? 2u : 0u);
  SendFaxNotification(engine, kFaxStatusMsg, flags, HandleParam(engine));
}

void NotifyFaxLog(FaxEngine& engine, std::int32_t code) {
  SendFaxNotification(engine, kFaxLogMsg, static_cast<std::uintptr_t>(code), HandleParam(engine));
}

void NotifyFaxName(FaxEngine& engine) {
  SendFaxNotification(engine, kFaxNameMsg, 0, HandleParam(engine));
}

bool NotifyFaxAccept(FaxEngine& engine) {
  // Only a component that refuses the call refuses it: one that does not
  // answer in time (busy, or without a window) gets the fax, as a component
  // without an accept handler does.
  auto result = TrySendFaxNotification(engine, kFaxAcceptMsg, 0, HandleParam(engine));
  return !result || (*result & 0xFF) != 0;
}

void NotifyFaxError(FaxEngine& engine, std::int32_t code) {
  // LastError is stored before the send, so the later finish notification still carries it. This
  // message passes 0 as lParam, not the engine.
  engine.Fax->LastError = code;
  SendFaxNotification(engine, kFaxErrorMsg, static_cast<std::uintptr_t>(code), 0);
}

void NotifyFaxFinish(FaxEngine& engine) {
  AbstractFaxData& fax = *engine.Fax;
  if (fax.Port) {
    for (std::int32_t* trigger : {&fax.StatusTrigger, &fax.ReplyTrigger, &fax.OutFreeTrigger,
                                  &fax.OutEmptyTrigger, &fax.SpareTrigger}) {
      // Only positive trigger handles are removed from the port. Every handle is reset to 0, so a
      // second call removes nothing.
      if (*trigger > 0) fax.Port->RemoveTrigger(*trigger);
      *trigger = 0;
    }
    // Unlike DetachSession, this leaves Port and the port's user data as they are.
    if (fax.HandlerRegistered) fax.Port->DeregisterProcHandler(fax.ProcToken);
  }
  fax.HandlerRegistered = false;
  fax.ProcToken = 0;
  fax.Prepared = false;
  // The message is posted, not sent: the finish is queued and handled later, and this call does
  // not wait for the window.
  if (fax.Window != 0)
    platform::PostMessage(fax.Window, kFaxFinishMsg, static_cast<std::uintptr_t>(fax.LastError),
                          HandleParam(engine));
}

void SetFaxStatus(FaxEngine& engine, std::int32_t code) {
  engine.Fax->StatusCode = code;
  engine.Modem->ForceStatus = true;
}

void SetNextFax(FaxEngine& engine, const std::string& phone, const std::string& faxFile,
                const std::string& coverFile) {
  // The names are kept as given: on this system's file systems letter case
  // is part of a path outside the data directory.
  engine.Fax->PhoneNumber = phone.substr(0, 40);
  // File names longer than 255 characters are cut, as in SetFaxFileName.
  engine.Fax->FaxFileName = faxFile.substr(0, 255);
  engine.Fax->CoverFileName = coverFile.substr(0, 255);
}

void SetFaxFileName(FaxEngine& engine, const std::string& name) {
  engine.Fax->FaxFileName = name.substr(0, 255);
}

}  // namespace qp::comm
