// The serial port component: properties, open and close, the hidden
// window that delivers the trigger events, and the attached users.
#include "comm/serial/ComPort.h"

#include <utility>

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/core/QkExceptions.h"
#include "comm/serial/PortList.h"
#include "comm/serial/Win32Dispatcher.h"
#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"
#include "platform/SerialDevice.h"
#include "platform/WindowMessages.h"

namespace qp::comm {

namespace pf = qp::platform;

namespace {

// Option bit that SetUseEventWord sets or clears on a live dispatcher to follow the UseEventWord
// property.
constexpr std::uint32_t kEventWordOption = 1u << 4;

// Window procedure of the hidden port window. It handles only the trigger message range and
// APW_CLOSEPENDING, and passes every other message to the default procedure. It finds the port
// through the port list and not through the window. Each handled message returns 0, even when no
// port is found.
pf::LRESULT ComWindowProc(pf::HWND window, pf::UINT msg, pf::WPARAM param1, pf::LPARAM param2) {
  bool ours = (msg >= APW_TRIGGERAVAIL && msg <= APW_TRIGGERSTATUS) || msg == APW_CLOSEPENDING;
  if (!ours) return pf::DefWindowProc(window, msg, param1, param2);
  // Held while the component handles the event, so that the dispatcher
  // cannot be freed under it.
  std::lock_guard guard(PortListLock());
  // The dispatcher handle travels in bits 16 to 31 of param2. For example, ClosePort posts handle
  // 3 as 3 << 16 = 0x30000, which decodes back to 3 here.
  auto handle = static_cast<std::int32_t>((static_cast<std::uintptr_t>(param2) >> 16) & 0xFFFF);
  TQkBaseDispatcher* dispatcher = PortListEntry(handle);
  if (dispatcher == nullptr) return 0;
  // A list entry whose owner is not a serial port is ignored.
  auto* port = dynamic_cast<TQkCustomComPort*>(dispatcher->Owner());
  if (port == nullptr) return 0;
  port->HandleWindowMessage(window, msg, param1, param2, *dispatcher);
  return 0;
}

// The class is registered once per process, on the first open; later opens find it already
// registered.
void EnsureWindowClass() {
  if (!pf::IsClassRegistered(kComWindowClass)) pf::RegisterClass(kComWindowClass, ComWindowProc);
}

// The parity code is the enumerator's position, so pNone gives 0, pOdd 1 and pSpace 4. Reordering
// TParity changes what the dispatcher receives.
std::uint32_t ParityCode(TParity parity) { return static_cast<std::uint32_t>(parity); }

// swfNone and any unlisted value give 0 bits.
std::uint32_t SWFlowBits(TSWFlowOptions options) {
  switch (options) {
    case TSWFlowOptions::swfReceive: return kSWFlowReceive;
    case TSWFlowOptions::swfTransmit: return kSWFlowTransmit;
    case TSWFlowOptions::swfBoth: return kSWFlowReceive | kSWFlowTransmit;
    default: return 0;
  }
}

// Used where an exception may not propagate, such as in the destructor or Loaded, or where it is
// rethrown after cleanup.
void ReportFailure(const std::string& what, const std::exception& e) {
  pf::OutputDebugString(("Serial port: " + what + ": " + e.what()).c_str());
}

}  // namespace

TQkCustomComPort::TQkCustomComPort() = default;

// Attached users are told first, while the port is still whole. Closing is wrapped because a
// destructor must not throw. Retired dispatchers go last, so a close that is still pending is
// finished before the port's memory goes.
TQkCustomComPort::~TQkCustomComPort() {
  // Those that use the port (and its dispatcher) let go of it first.
  AnnounceDestruction();
  try {
    if (opened_) ClosePort();
  } catch (const std::exception& e) {
    ReportFailure("closing on destruction failed", e);
  }
  // Dispatchers whose close waited for a delivery: their destructors wait
  // for the dispatch thread before anything is freed.
  for (auto& retired : retiring_) {
    if (retired.Window != 0) pf::DestroyWindow(retired.Window);
  }
  retiring_.clear();
}

// Turns a result code into the matching exception through CheckErrorCode. Codes that mean success
// raise nothing.
void TQkCustomComPort::Check(int code) const { CheckErrorCode(this, code); }

// --- open and close ------------------------------------------------------------

void TQkCustomComPort::SetOpen(bool value) {
  // Setting the current value again does nothing, so a port that is already open is never
  // reopened.
  if (value == open_) return;
  // While a stored form loads, only the wish is recorded. Loaded performs the real open
  // afterwards.
  if (Loading()) {
    open_ = value;
    if (value) openAtLoad_ = true;
    return;
  }
  if (!value) {
    ClosePort();
  } else if (tapiMode_ == TTapiMode::tmOn) {
    InitPortDirect();
  } else {
    InitPort();
  }
}

// An installed factory takes precedence over the device layer. Otherwise only dlWin32 yields a
// dispatcher. For any other layer, Check raises, and null is returned when it does not raise.
std::unique_ptr<TQkBaseDispatcher> TQkCustomComPort::CreateDispatcher() {
  if (factory_) return factory_(*this);
  if (deviceLayer_ != TDeviceLayer::dlWin32) {
    Check(ecNullApi);
    return nullptr;
  }
  return std::make_unique<TQkWin32Dispatcher>(this);
}

void TQkCustomComPort::OpenDispatcherPort() {
  dispatcher_ = CreateDispatcher();
  if (!dispatcher_) return;
  // The device name is built from the number, so comNumber_ 3 opens "COM3" with the stored line
  // settings and buffer sizes.
  int result = dispatcher_->OpenPort("COM" + std::to_string(comNumber_), baud_, ParityCode(parity_),
                                     dataBits_, stopBits_, inSize_, outSize_);
  // Negative results are mapped to component codes: access denied becomes ecAlreadyOpen, and -2 or
  // -3 become ecBadId. Other negative values pass through unchanged.
  if (result == -static_cast<int>(pf::SERIAL_ERROR_ACCESS_DENIED)) result = ecAlreadyOpen;  // in use
  if (result == -2 || result == -3) result = ecBadId;
  // The dispatcher is dropped before Check raises, so Live() is false after a failed open.
  if (result < 0) {
    dispatcher_.reset();
    Check(result);
  }
}

// Replays the stored properties through their setters, which act now because Live() is true. RTS
// is skipped for dlFossil. RS485 comes after RTS and flow control, because enabling it clears the
// RTS/CTS flow bits and drops RTS, overriding the earlier SetRTS.
void TQkCustomComPort::ApplySettings(bool withRS485) {
  SetTracing(tracing_);
  SetLogging(logging_);
  SetHWFlowOptions(hwFlowOptions_);
  SetSWFlowOptions(swFlowOptions_);
  SetXOnChar(xonChar_);
  SetXOffChar(xoffChar_);
  Check(dispatcher_->SetAvailLength(availLength_));
  SetDTR(dtr_);
  if (deviceLayer_ != TDeviceLayer::dlFossil) SetRTS(rts_);
  SetUseEventWord(useEventWord_);
  if (withRS485) SetRS485Mode(rs485Mode_);
}

void TQkCustomComPort::InitPort() {
  // There is no port selection dialog here: a port number must be set.
  if (comNumber_ == 0) {
    Check(ecNoPortSelected);
    return;
  }
  OpenDispatcherPort();
  // Reached without a dispatcher only when Check did not raise, as during loading.
  if (!Live()) return;
  try {
    ApplySettings(true);
  } catch (const std::exception& e) {
    // Nothing stays open behind a failed open.
    ReportFailure("applying the settings of a new open failed", e);
    DiscardDispatcher();
    open_ = false;
    throw;
  }
  // The port counts as open only after its settings are applied. The window comes next, so no
  // trigger message can arrive before the dispatcher is configured.
  opened_ = true;
  open_ = true;
  EnsureWindowClass();
  window_ = pf::CreateWindow(kComWindowClass, "");
  if (window_ == 0) {
    DiscardDispatcher();
    opened_ = open_ = false;
    Check(ecInternal);
    return;
  }
  dispatcher_->RegisterWindowHandler(window_);
  // Triggers saved by the last ClosePort or by Assign are put back once, then the flag is cleared.
  if (restoreTriggers_) {
    restoreTriggers_ = false;
    dispatcher_->RestoreTriggers(savedTriggers_);
  }
  // Users and the open hook are told last, when the port is fully usable.
  DoPortOpen();
}

void TQkCustomComPort::InitPortDirect() {
  // Opening a device handed over by a telephony layer: there is no such
  // layer on this platform.
  Check(ecNullApi);
}

// Safe to call with no dispatcher. The window handler is deregistered before the window is
// destroyed, so no message is delivered to a destroyed window.
void TQkCustomComPort::DiscardDispatcher() {
  if (!dispatcher_) return;
  dispatcher_->ClosePort();
  if (window_ != 0) {
    dispatcher_->DeregisterWindowHandler(window_);
    pf::DestroyWindow(window_);
    window_ = 0;
  }
  dispatcher_.reset();
}

// When the device was never opened, only the Open flag is cleared, and users are not told.
void TQkCustomComPort::ClosePort() {
  if (!opened_) {
    open_ = false;
    return;
  }
  // Users are told while the dispatcher still works. The triggers are then saved so that the next
  // InitPort can restore them.
  DoPortClose();
  dispatcher_->SaveTriggers(savedTriggers_);
  restoreTriggers_ = true;
  // The files are written first, but a failure is raised only once the
  // port is closed, so that a full disk never keeps a port open.
  int traceResult = ApplyRecorder(true, TTraceLogState::tlDump);
  int logResult = ApplyRecorder(false, TTraceLogState::tlDump);
  dispatcher_->ClosePort();
  // A dispatcher that is still delivering an event cannot be freed inside that delivery. It is
  // parked with its window, and a posted APW_CLOSEPENDING frees it once the current message has
  // been handled. window_ is cleared so the next open creates a fresh window.
  if (dispatcher_->Dispatching()) {
    std::int32_t handle = dispatcher_->Handle();
    retiring_.push_back({std::move(dispatcher_), window_});
    pf::PostMessage(window_, APW_CLOSEPENDING, 0, static_cast<pf::LPARAM>(handle) << 16);
    window_ = 0;
  } else {
    DiscardDispatcher();
  }
  opened_ = false;
  open_ = false;
  // The trace result is checked first, so when both fail only the trace failure is raised.
  Check(traceResult);
  Check(logResult);
}

// Frees the first retired dispatcher with the given handle, together with its window. An unknown
// handle does nothing.
void TQkCustomComPort::FreeRetired(std::int32_t handle) {
  for (auto it = retiring_.begin(); it != retiring_.end(); ++it) {
    if (it->Dispatcher->Handle() != handle) continue;
    if (it->Window != 0) pf::DestroyWindow(it->Window);
    retiring_.erase(it);
    return;
  }
}

TQkBaseDispatcher* TQkCustomComPort::ValidDispatcher() {
  // Auto-opens only outside loading and when no port is open. SetOpen may raise here.
  if (!dispatcher_ && !Loading() && !opened_ && autoOpen_) SetOpen(true);
  return dispatcher_.get();
}

TQkBaseDispatcher& TQkCustomComPort::CheckDispatcher() {
  TQkBaseDispatcher* dispatcher = ValidDispatcher();
  if (dispatcher == nullptr) throw ECommNotOpen(ecCommNotOpen);
  return *dispatcher;
}

// openAtLoad_ records an Open set during loading. open_ is cleared before InitPort, which sets it
// again only on success. A failure is logged, not raised, so a bad port does not stop the form
// from loading.
void TQkCustomComPort::Loaded() {
  SetLoading(false);
  if (openAtLoad_) open_ = true;
  if (!open_) return;
  openAtLoad_ = false;
  open_ = false;
  try {
    InitPort();
  } catch (const std::exception& e) {
    open_ = false;
    ReportFailure("opening the port of a loaded form failed", e);
  }
}

// --- users ------------------------------------------------------------------------

int TQkCustomComPort::RegisterUser(TPortUserMethod method) {
  // Method users get tokens 1, 2, 3 and so on. Window users are stored with token 0, which
  // DeregisterUserWindow uses to tell the two kinds apart.
  users_.push_back({nextUserToken_, std::move(method), 0});
  return nextUserToken_++;
}

void TQkCustomComPort::DeregisterUser(int token) {
  std::erase_if(users_, [token](const User& u) { return u.Token == token; });
}

void TQkCustomComPort::RegisterUserWindow(std::uint32_t window) { users_.push_back({0, {}, window}); }

void TQkCustomComPort::DeregisterUserWindow(std::uint32_t window) {
  std::erase_if(users_, [window](const User& u) { return u.Token == 0 && u.Window == window; });
}

void TQkCustomComPort::DoPortOpen() {
  // Users are told in reverse order of registration. Window users get a synchronous SendMessage.
  // The hook runs after all users.
  for (auto it = users_.rbegin(); it != users_.rend(); ++it) {
    if (it->Method) {
      it->Method(*this, true);
    } else {
      pf::SendMessage(it->Window, APW_PORTOPEN, 0, 0);
    }
  }
  if (portOpenHook_) portOpenHook_(*this);
}

void TQkCustomComPort::DoPortClose() {
  // The same reverse order and hook placement as DoPortOpen, run before the dispatcher closes.
  for (auto it = users_.rbegin(); it != users_.rend(); ++it) {
    if (it->Method) {
      it->Method(*this, false);
    } else {
      pf::SendMessage(it->Window, APW_PORTCLOSE, 0, 0);
    }
  }
  if (portCloseHook_) portCloseHook_(*this);
}

// --- line settings ----------------------------------------------------------------

void TQkCustomComPort::SetDeviceLayer(TDeviceLayer value) {
  // Any layer other than dlWin32 is silently ignored.
  if (value == TDeviceLayer::dlWin32) deviceLayer_ = value;  // the one layer there is
}

// On an open port, changing the number closes and reopens it. Tracing and logging states are saved
// first because the close dumps them to tlOff. Setting them on a closed port keeps only tlOn, so
// tlPause comes back as tlOff.
void TQkCustomComPort::SetComNumber(std::uint16_t value) {
  if (!opened_) {
    comNumber_ = value;
    return;
  }
  TTraceLogState tracing = tracing_;
  TTraceLogState logging = logging_;
  SetOpen(false);
  comNumber_ = value;
  SetTracing(tracing);
  SetLogging(logging);
  SetOpen(true);  // restores the saved triggers
}

// Each line setter stores its value and, when open, resends all four line settings together.
void TQkCustomComPort::SetBaud(std::uint32_t value) {
  baud_ = value;
  if (Live()) Check(dispatcher_->SetLine(baud_, ParityCode(parity_), dataBits_, stopBits_));
}

void TQkCustomComPort::SetParity(TParity value) {
  parity_ = value;
  if (Live()) Check(dispatcher_->SetLine(baud_, ParityCode(parity_), dataBits_, stopBits_));
}

void TQkCustomComPort::SetDataBits(std::uint16_t value) {
  dataBits_ = value;
  if (Live()) Check(dispatcher_->SetLine(baud_, ParityCode(parity_), dataBits_, stopBits_));
}

void TQkCustomComPort::SetStopBits(std::uint16_t value) {
  stopBits_ = value;
  if (Live()) Check(dispatcher_->SetLine(baud_, ParityCode(parity_), dataBits_, stopBits_));
}

void TQkCustomComPort::SetDTR(bool value) {
  dtr_ = value;
  if (Live()) Check(dispatcher_->SetDTR(value));
}

void TQkCustomComPort::SetRTS(bool value) {
  rts_ = value;
  if (Live()) Check(dispatcher_->SetRTS(value));
}

// --- flow control -----------------------------------------------------------------

void TQkCustomComPort::DefaultThresholds() {
  // Defaults apply only to a zero or out-of-range value. With inSize_ 4096, full becomes 4096 * 9
  // / 10 = 3686 and resume becomes 4096 / 10 = 409.
  if (bufferFull_ == 0 || bufferFull_ > inSize_)
    bufferFull_ = static_cast<std::uint16_t>(inSize_ * 9 / 10);
  if (bufferResume_ == 0 || bufferResume_ > bufferFull_)
    bufferResume_ = static_cast<std::uint16_t>(inSize_ / 10);
}

void TQkCustomComPort::ApplyHWFlow() {
  if (!Live()) return;
  // An empty option set switches hardware flow off instead of sending thresholds.
  if (hwFlowOptions_ == 0) {
    Check(dispatcher_->HWFlowOff());
  } else {
    Check(dispatcher_->SetHWFlow(bufferFull_, bufferResume_, hwFlowOptions_));
  }
}

void TQkCustomComPort::ApplySWFlow() {
  if (!Live()) return;
  if (swFlowOptions_ == TSWFlowOptions::swfNone) {
    Check(dispatcher_->SWFlowOff());
  } else {
    Check(dispatcher_->SetSWFlow(bufferFull_, bufferResume_, SWFlowBits(swFlowOptions_)));
  }
}

void TQkCustomComPort::SetHWFlowOptions(THWFlowOptionSet value) {
  // Unknown bits are dropped, so 0x13 keeps only 0x03. RTS or CTS flow turns RS485 mode off, and
  // SetRS485Mode(true) clears these bits in turn, so the two never stay on together.
  hwFlowOptions_ = value & (hwfUseDTR | hwfUseRTS | hwfRequireDSR | hwfRequireCTS);
  if (hwFlowOptions_ != 0) DefaultThresholds();
  if (hwFlowOptions_ & (hwfUseRTS | hwfRequireCTS)) rs485Mode_ = false;
  ApplyHWFlow();
}

void TQkCustomComPort::SetSWFlowOptions(TSWFlowOptions value) {
  swFlowOptions_ = value;
  if (value != TSWFlowOptions::swfNone) DefaultThresholds();
  ApplySWFlow();
}

void TQkCustomComPort::SetXOnChar(char value) {
  xonChar_ = value;
  if (Live()) Check(dispatcher_->SetFlowChars(xonChar_, xoffChar_));
}

void TQkCustomComPort::SetXOffChar(char value) {
  xoffChar_ = value;
  if (Live()) Check(dispatcher_->SetFlowChars(xonChar_, xoffChar_));
}

void TQkCustomComPort::SetBufferFull(std::uint16_t value) {
  // A value above inSize_ becomes 90 % of it, so 5000 with inSize_ 4096 gives 3686. Both flow
  // modes are then re-applied so a live port uses the new threshold.
  bufferFull_ = value > inSize_ ? static_cast<std::uint16_t>(inSize_ * 9 / 10) : value;
  SetHWFlowOptions(hwFlowOptions_);
  SetSWFlowOptions(swFlowOptions_);
}

void TQkCustomComPort::SetBufferResume(std::uint16_t value) {
  // A value above BufferFull becomes a tenth of it, so 4000 with full 3686 gives 368.
  bufferResume_ = value > bufferFull_ ? static_cast<std::uint16_t>(bufferFull_ / 10) : value;
  SetHWFlowOptions(hwFlowOptions_);
  SetSWFlowOptions(swFlowOptions_);
}

void TQkCustomComPort::SetRS485Mode(bool value) {
  rs485Mode_ = value;
  if (value) hwFlowOptions_ &= static_cast<THWFlowOptionSet>(~(hwfUseRTS | hwfRequireCTS));
  if (!Live()) return;
  Check(dispatcher_->SetRS485(value));
  // Enabling RS485 on an open port also drops RTS, and rts_ becomes false.
  if (value) SetRTS(false);
}

void TQkCustomComPort::SetUseEventWord(bool value) {
  useEventWord_ = value;
  if (!Live()) return;
  if (value) {
    dispatcher_->SetOption(kEventWordOption);
  } else {
    dispatcher_->ClearOption(kEventWordOption);
  }
}

// --- tracing and logging ------------------------------------------------------

std::filesystem::path TQkCustomComPort::TraceFilePath() const {
  // Both files go to the machine root's "trace" folder, under their stored names.
  return pf::machineSubdir("trace") / traceName_;
}

std::filesystem::path TQkCustomComPort::LogFilePath() const {
  return pf::machineSubdir("trace") / logName_;
}

// Returns the dispatcher's result instead of raising, so ClosePort can write both files before
// reporting. On a closed port only tlOn is remembered and any other value becomes tlOff.
// ApplySettings replays that state on the next open.
int TQkCustomComPort::ApplyRecorder(bool trace, TTraceLogState value) {
  using S = TTraceLogState;
  S& state = trace ? tracing_ : logging_;
  if (!Live()) {
    state = value == S::tlOn ? S::tlOn : S::tlOff;
    return 0;
  }
  TQkBaseDispatcher& d = *dispatcher_;
  // Recording counts as active when it is on or paused.
  bool active = state == S::tlOn || state == S::tlPause;
  int result = 0;
  switch (value) {
    case S::tlOff:
      if (active) result = trace ? d.AbortTracing() : d.AbortLogging();
      state = S::tlOff;
      break;
    case S::tlOn:
      // Resuming from pause keeps the recorded data. From off or on, recording restarts with the
      // current size.
      if (state == S::tlPause) {
        result = trace ? d.StartTracing() : d.StartLogging();
      } else {
        result = trace ? d.InitTracing(traceSize_) : d.InitLogging(logSize_);
      }
      state = S::tlOn;
      break;
    case S::tlDump:
    case S::tlAppend:
      // Dump and append write the file only when recording is active. Afterwards the state is
      // tlOff.
      if (!active) break;
      if (trace) {
        d.StartTracing();
        result = value == S::tlDump ? d.DumpTrace(TraceFilePath(), traceHex_)
                                    : d.AppendTrace(TraceFilePath(), traceHex_);
      } else {
        d.StartLogging();
        result = value == S::tlDump ? d.DumpLog(LogFilePath(), logHex_)
                                    : d.AppendLog(LogFilePath(), logHex_);
      }
      state = S::tlOff;
      break;
    case S::tlClear:
      // Clearing leaves the state unchanged.
      if (active) result = trace ? d.ClearTracing() : d.ClearLogging();
      break;
    case S::tlPause:
      // Only a running recording can be paused. Any other state leaves the value as it is.
      if (state == S::tlOn) {
        result = trace ? d.StopTracing() : d.StopLogging();
        state = S::tlPause;
      }
      break;
  }
  return result;
}

void TQkCustomComPort::SetTracing(TTraceLogState value) { Check(ApplyRecorder(true, value)); }

void TQkCustomComPort::SetLogging(TTraceLogState value) { Check(ApplyRecorder(false, value)); }

void TQkCustomComPort::SetTraceSize(std::int64_t value) {
  // Capped at kMaxTraceSize, so 5,000,000 becomes 4,000,000. Active recording is restarted at the
  // new size and ends up tlOn, even if it was paused. If the init fails, tracing_ stays tlOff.
  traceSize_ = std::min(value, kMaxTraceSize);
  if (Live() && (tracing_ == TTraceLogState::tlOn || tracing_ == TTraceLogState::tlPause)) {
    tracing_ = TTraceLogState::tlOff;
    Check(dispatcher_->InitTracing(traceSize_));
    tracing_ = TTraceLogState::tlOn;
  }
}

void TQkCustomComPort::SetLogSize(std::int64_t value) {
  // Same as SetTraceSize, with the cap kMaxLogSize.
  logSize_ = std::min(value, kMaxLogSize);
  if (Live() && (logging_ == TTraceLogState::tlOn || logging_ == TTraceLogState::tlPause)) {
    logging_ = TTraceLogState::tlOff;
    Check(dispatcher_->InitLogging(logSize_));
    logging_ = TTraceLogState::tlOn;
  }
}

// --- status -------------------------------------------------------------------------

std::uint16_t TQkCustomComPort::LineError() {
  // A closed port reports no line error and no break.
  return Live() ? static_cast<std::uint16_t>(dispatcher_->GetLineError()) : 0;
}

bool TQkCustomComPort::LineBreak() { return Live() && dispatcher_->CheckLineBreak(); }

// --- events ---------------------------------------------------------------------------

void TQkCustomComPort::HandleWindowMessage(std::uint32_t window, std::uint32_t msg,
                                           std::uintptr_t param1, std::intptr_t param2,
                                           TQkBaseDispatcher& dispatcher) {
  // The close notice posted by ClosePort frees the retired dispatcher, and no event fires for it.
  if (msg == APW_CLOSEPENDING) {
    FreeRetired(dispatcher.Handle());
    return;
  }
  (void)window;
  // param1 carries the trigger handle and the low 16 bits of param2 carry the data. For
  // APW_TRIGGERAVAIL the data is the count in param1.
  auto handle = static_cast<std::uint16_t>(param1);
  auto data = static_cast<std::uint16_t>(param2 & 0xFFFF);
  if (msg == APW_TRIGGERAVAIL) data = static_cast<std::uint16_t>(param1);
  // The general OnTrigger fires for every trigger, before the specific event.
  TriggerEvent(static_cast<std::uint16_t>(msg), handle, data);
  switch (msg) {
    case APW_TRIGGERAVAIL: TriggerAvail(static_cast<std::uint16_t>(param1)); break;
    case APW_TRIGGERDATA: TriggerData(handle); break;
    case APW_TRIGGERTIMER: TriggerTimer(handle); break;
    case APW_TRIGGERSTATUS:
      TriggerStatus(handle);
      // The low three bits of the status trigger handle choose the kind, so handle 0x0A selects
      // kind 2. Values with no matching kind fire only OnTriggerStatus.
      switch (handle & 7) {
        case kStatusModem: TriggerModemStatus(); break;
        case kStatusLine: {
          std::uint16_t error = LineError();
          TriggerLineError(error, LineBreak());
          break;
        }
        case kStatusOutFree: TriggerOutbuffFree(); break;
        case kStatusOutUsed: TriggerOutbuffUsed(); break;
        case kStatusOutSent: TriggerOutSent(); break;
        default: break;
      }
      break;
    default: break;
  }
}

// Each Trigger method is a virtual hook that calls its event only when one is set. Unset events
// are ignored.
void TQkCustomComPort::TriggerEvent(std::uint16_t msg, std::uint16_t triggerHandle, std::uint16_t data) {
  if (OnTrigger) OnTrigger(*this, msg, triggerHandle, data);
}
void TQkCustomComPort::TriggerAvail(std::uint16_t count) {
  if (OnTriggerAvail) OnTriggerAvail(*this, count);
}
void TQkCustomComPort::TriggerData(std::uint16_t triggerHandle) {
  if (OnTriggerData) OnTriggerData(*this, triggerHandle);
}
void TQkCustomComPort::TriggerStatus(std::uint16_t triggerHandle) {
  if (OnTriggerStatus) OnTriggerStatus(*this, triggerHandle);
}
void TQkCustomComPort::TriggerTimer(std::uint16_t triggerHandle) {
  if (OnTriggerTimer) OnTriggerTimer(*this, triggerHandle);
}
void TQkCustomComPort::TriggerLineError(std::uint16_t error, bool lineBreak) {
  if (OnTriggerLineError) OnTriggerLineError(*this, error, lineBreak);
}
void TQkCustomComPort::TriggerModemStatus() {
  if (OnTriggerModemStatus) OnTriggerModemStatus(*this);
}
void TQkCustomComPort::TriggerOutbuffFree() {
  if (OnTriggerOutbuffFree) OnTriggerOutbuffFree(*this);
}
void TQkCustomComPort::TriggerOutbuffUsed() {
  if (OnTriggerOutbuffUsed) OnTriggerOutbuffUsed(*this);
}
void TQkCustomComPort::TriggerOutSent() {
  if (OnTriggerOutSent) OnTriggerOutSent(*this);
}
void TQkCustomComPort::TriggerWaitChar(char c) {
  if (OnWaitChar) OnWaitChar(*this, c);
}

// --- copying --------------------------------------------------------------------------

void TQkCustomComPort::Assign(const TQkCustomComPort& source) {
  // The target is closed first, so its own users are told before the list is replaced.
  if (opened_) SetOpen(false);
  users_ = source.users_;
  // For an open source, its live triggers are saved. Otherwise its saved triggers are copied.
  // Either way they are restored on this port's next open.
  if (source.dispatcher_) {
    source.dispatcher_->SaveTriggers(savedTriggers_);
    restoreTriggers_ = true;
  } else {
    savedTriggers_ = source.savedTriggers_;
    restoreTriggers_ = source.restoreTriggers_;
  }
  deviceLayer_ = source.deviceLayer_;
  comNumber_ = source.comNumber_;
  baud_ = source.baud_;
  parity_ = source.parity_;
  dataBits_ = source.dataBits_;
  stopBits_ = source.stopBits_;
  inSize_ = source.inSize_;
  outSize_ = source.outSize_;
  dtr_ = source.dtr_;
  rts_ = source.rts_;
  bufferFull_ = source.bufferFull_;
  bufferResume_ = source.bufferResume_;
  hwFlowOptions_ = source.hwFlowOptions_;
  swFlowOptions_ = source.swFlowOptions_;
  xonChar_ = source.xonChar_;
  xoffChar_ = source.xoffChar_;
  // Any state other than tlOff becomes tlOn, so paused or pending dumps start fresh recording when
  // this port opens.
  tracing_ = source.tracing_ == TTraceLogState::tlOff ? TTraceLogState::tlOff : TTraceLogState::tlOn;
  traceSize_ = source.traceSize_;
  traceName_ = source.traceName_;
  traceHex_ = source.traceHex_;
  logging_ = source.logging_ == TTraceLogState::tlOff ? TTraceLogState::tlOff : TTraceLogState::tlOn;
  logSize_ = source.logSize_;
  logName_ = source.logName_;
  logHex_ = source.logHex_;
  availLength_ = source.availLength_;
  OnTrigger = source.OnTrigger;
  OnTriggerAvail = source.OnTriggerAvail;
  OnTriggerData = source.OnTriggerData;
  OnTriggerStatus = source.OnTriggerStatus;
  OnTriggerTimer = source.OnTriggerTimer;
  portOpenHook_ = source.portOpenHook_;
  portCloseHook_ = source.portCloseHook_;
  tapiMode_ = source.tapiMode_;
  // The copy is always left closed. Setting Open later opens it with the copied settings.
  open_ = false;
}

}  // namespace qp::comm
