// The dispatcher core: line settings, buffers, triggers and delivery.
#include "comm/serial/BaseDispatcher.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "comm/core/ErrorCodes.h"
#include "comm/core/QkExceptions.h"
#include "comm/serial/PortList.h"
#include "platform/DebugOutput.h"
#include "platform/WindowMessages.h"

namespace qp::comm {

namespace pf = qp::platform;

namespace {

// Used as a modulus, not a bit mask: Wrap takes a position modulo the receive buffer size, so the
// size need not be a power of two.
constexpr std::uint32_t kBufMask = kReceiveBufferSize;
// SetLine polls the transmit queue up to this many times, 2 ms apart, so it waits at most about 10
// seconds for pending output to drain before changing the line.
constexpr int kDrainPolls = 5000;
// User data slots are addressed 1 to this value; SetUserData and GetUserData reject any other
// index with ecBadArgument.
constexpr std::uint32_t kMaxUserIndex = 3;

// Baud codes 0xFF10 to 0xFF27 of the older interface (0 where none).
constexpr std::uint32_t kOldBaudCodes[] = {110,  300,   600, 1200, 2400, 4800,   9600, 14400,
                                           19200, 0,    0,   38400, 0,   0,      0,    56000,
                                           0,    0,    0,   128000, 0,   0,      0,    256000};

// Milliseconds that 18 characters take at these settings (36 when 18 take
// less than a millisecond), rounded up.
std::uint32_t SettleMilliseconds(const TLineSettings& line) {
  // A zero here comes from an unset rate or an empty slot of the older code table; 9600 is assumed
  // so the delay stays finite.
  std::uint64_t baud = ActualBaudRate(line.BaudRate);
  if (baud == 0) baud = 9600;
  // Bits per character: data bits, start bit and one stop bit (the 2), plus one for parity and one
  // more only for two stop bits; one and a half (code 1) adds nothing. For 8N1 this gives 10.
  std::uint64_t bits = line.ByteSize + 2u + (line.Parity != kParityNone ? 1u : 0u) +
                       (line.StopBits == 2 ? 1u : 0u);
  // Worked example at 9600 baud, 8N1: one bit is 1041 tenths of a microsecond, 18 characters take
  // 18*10*1041 = 187380 tenths, and rounding up to milliseconds gives 19 ms. At 921600 baud the
  // 1800 tenths are doubled to 3600, giving 1 ms.
  std::uint64_t bitTenthsUs = 10000000 / baud;
  std::uint64_t tenths = 18 * bits * bitTenthsUs;
  if (tenths < 10000) tenths *= 2;
  return static_cast<std::uint32_t>((tenths + 9999) / 10000);
}

std::uint32_t Wrap(std::uint32_t position) { return position % kBufMask; }

}  // namespace

// Maps codes of the older interface to real rates: 0xFF18 is slot 8 of the table, 19200; 0xFEFF is
// 115200. Any other value is taken as a rate already.
std::uint32_t ActualBaudRate(std::uint32_t baud) {
  if (baud >= 0xFF10 && baud <= 0xFF27) return kOldBaudCodes[baud - 0xFF10];
  if (baud == 0xFEFF) return 115200;
  return baud;
}

// The dispatcher enters the port list at construction, and the handle it gets there is packed into
// the high half of every event's second parameter.
TQkBaseDispatcher::TQkBaseDispatcher(TQkBaseComponent* owner)
    : owner_(owner), handle_(AddToPortList(this)) {}

TQkBaseDispatcher::~TQkBaseDispatcher() { RemoveFromPortList(handle_); }

// --- life ------------------------------------------------------------------------

int TQkBaseDispatcher::OpenPort(const std::string& deviceName, std::uint32_t baud,
                                std::uint32_t parity, std::uint32_t dataBits,
                                std::uint32_t stopBits, std::uint32_t inSize,
                                std::uint32_t outSize) {
  // A close deferred to the dispatch thread must finish first, or its buffer release would run on
  // the new session.
  AwaitPreviousClose();
  {
    // State of a previous session is cleared under the lock before the device opens, so no thread
    // sees a stale close request or device error.
    std::lock_guard guard(lock_);
    dispatching_ = false;
    heldBusy_ = false;
    handlersDeleted_ = false;
    closeRequested_ = false;
    deviceError_ = 0;
    vanished_ = false;
    bufHead_ = bufTail_ = 0;
  }
  int device = OpenDevice(deviceName, inSize, outSize);
  // Out of memory keeps its own code; any other failure becomes the negated system error. FailOpen
  // closes whatever was opened so far.
  if (device < 0)
    return FailOpen(device == ecOutOfMemory ? ecOutOfMemory : -static_cast<int>(LastSystemError()));
  // Set as soon as the device is open so that every later failure path through ClosePort also
  // closes the device.
  deviceOpen_ = true;
  if (!SetupQueues(inSize, outSize)) return FailOpen(-static_cast<int>(LastSystemError()));
  ResetAfterOpen(inSize, outSize);
  if (int result = SetLine(baud, parity, dataBits, stopBits); result < 0) return FailOpen(result);
  {
    std::lock_guard guard(lock_);
    // Errors the device held from before the open are folded in here, then the trace and log are
    // discarded and the log clock restarts at zero.
    lastError_ |= ClearError(lineStatus_);
    trace_.Abort();
    log_.Abort();
    openedAtMs_ = CurrentMilliseconds();
  }
  // The dispatcher starts only after buffers, line settings and state are complete, since it reads
  // them at once.
  StartDispatcher();
  return 0;
}

int TQkBaseDispatcher::FailOpen(int code) {
  ClosePort();
  return code;
}

// The receive buffer always has the fixed size kReceiveBufferSize whatever inSize is; inSize only
// feeds the flow limits. The transmit ring gets at least one byte so the modulus by outSize_ never
// divides by zero.
void TQkBaseDispatcher::ResetAfterOpen(std::uint32_t inSize, std::uint32_t outSize) {
  std::lock_guard guard(lock_);
  receive_.assign(kReceiveBufferSize, 0);
  transmit_.assign(std::max<std::uint32_t>(outSize, 1), 0);
  ResetTransmitRing();
  inSize_ = inSize;
  outSize_ = static_cast<std::uint32_t>(transmit_.size());
  lastError_ = 0;
  morePending_ = false;
  outSent_ = false;
  bufFull_ = false;
  peekCount_ = 0;
  rs485Mode_ = false;
  flowHeld_ = false;
  // line_ starts from the device's current settings, so SetLine can later change single fields and
  // keep the rest.
  GetLineState(line_);
  dtrState_ = rtsState_ = true;
  dataScanPos_ = 0;
  unscanned_ = 0;
  scanPosMatched_ = false;
  timerTriggers_.clear();
  dataTriggers_.clear();
  statusTriggers_.clear();
  availLength_ = 0;
  bufHead_ = bufTail_ = 0;
  lastAvailPos_ = 0;
  statusFired_ = false;
  peekMode_ = false;
  modemStatus_ = 0;
}

// Safe to call twice: the exchange lets only the first call purge and close the device.
int TQkBaseDispatcher::ClosePort() {
  // The device side is shut without holding the lock: closing joins the
  // threads that use the device, and they take the lock themselves.
  if (deviceOpen_.exchange(false)) {
    PurgeQueue(0);
    CloseDevice();
  }
  {
    std::lock_guard guard(lock_);
    if (BusyLocked()) {
      // The dispatch thread finishes the close when the handlers return.
      closeRequested_ = true;
      return 0;
    }
  }
  // Not dispatching: the dispatcher is stopped and the buffers freed here. Otherwise
  // FinishDeferredClose releases the buffers on the dispatch thread.
  ReleaseResources();
  return 0;
}

void TQkBaseDispatcher::ReleaseResources() {
  // StopDispatcher can throw when the thread already ended on its own; that case is only reported
  // to the debug output so the buffers are still released below.
  if (Running) {
    try {
      StopDispatcher();
    } catch (const EQkException& e) {
      // The dispatch thread ended by itself meanwhile (a close finished
      // after a delivery): nothing is left to stop.
      pf::OutputDebugString((std::string("Serial port: ") + e.what()).c_str());
    }
  }
  ReleaseBuffers();
}

void TQkBaseDispatcher::ReleaseBuffers() {
  std::lock_guard guard(lock_);
  receive_.clear();
  receive_.shrink_to_fit();
  transmit_.clear();
  transmit_.shrink_to_fit();
  ResetTransmitRing();
  bufHead_ = bufTail_ = 0;
  bufFull_ = false;
  unscanned_ = 0;
}

// Called by the dispatch thread after a delivery; returns true when a deferred close was pending
// and its buffers are now released.
bool TQkBaseDispatcher::FinishDeferredClose() {
  {
    std::lock_guard guard(lock_);
    if (!closeRequested_) return false;
  }
  ReleaseBuffers();
  return true;
}

// --- line ------------------------------------------------------------------------

int TQkBaseDispatcher::SetLine(std::uint32_t baud, std::uint32_t parity, std::uint32_t dataBits,
                               std::uint32_t stopBits) {
  // Sentinels keep the current value: baud 0, parity 5, data bits 9 and stop bits 3. Other stop
  // bit values are clamped to 1 or 2.
  TLineSettings wanted;
  {
    std::lock_guard guard(lock_);
    wanted = line_;
  }
  if (stopBits != 3) stopBits = std::clamp<std::uint32_t>(stopBits, 1, 2);
  if (baud != 0) wanted.BaudRate = baud;
  if (parity != 5) wanted.Parity = static_cast<std::uint8_t>(parity);
  if (dataBits != 9) wanted.ByteSize = static_cast<std::uint8_t>(dataBits);
  if (stopBits != 3) {
    // Stop bits are stored as a code: 0 for one, 1 for one and a half, 2 for two. Five data bits
    // always get code 1 whenever stop bits are given, so SetLine(0, 5, 9, 2) on a 5-bit line
    // stores 1, not 2.
    if (wanted.ByteSize == 5) {
      wanted.StopBits = 1;  // one and a half
    } else {
      wanted.StopBits = stopBits == 1 ? 0 : 2;
    }
  }
  TLineSettings current;
  {
    std::lock_guard guard(lock_);
    current = line_;
  }
  // Identical settings return at once, without the drain and settle delays below.
  if (wanted == current) return 0;
  // Pending output is drained, then the settle time at the old settings passes, so characters
  // still leaving the device are not sent at the new ones.
  for (int i = 0; i < kDrainPolls && OutBuffUsed() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(SettleMilliseconds(current)));
  std::lock_guard guard(lock_);
  line_ = wanted;
  return ApplyLineSettings();
}

void TQkBaseDispatcher::GetLine(std::uint32_t& baud, std::uint32_t& parity,
                                std::uint32_t& dataBits, std::uint32_t& stopBits) {
  std::lock_guard guard(lock_);
  // Stop bits come back as 1 for code 0 and 2 for any other code, so one and a half is reported as
  // 2.
  baud = line_.BaudRate;
  parity = line_.Parity;
  dataBits = line_.ByteSize;
  stopBits = line_.StopBits == 0 ? 1 : 2;
}

TLineSettings TQkBaseDispatcher::LineSettings() {
  std::lock_guard guard(lock_);
  return line_;
}

int TQkBaseDispatcher::ApplyLineSettings() {
  // After the device takes the settings, DTR and RTS not under handshake control are set again to
  // the levels last chosen through SetDTR and SetRTS. RTS is left alone in RS-485 mode, where the
  // toggle drives it.
  int result = SetLineState(line_);
  if (result < 0) return result;
  if (line_.DtrControl != TDtrControl::Handshake) EscapeFunction(dtrState_ ? 5 : 6);
  if (!rs485Mode_ && line_.RtsControl != TRtsControl::Handshake) EscapeFunction(rtsState_ ? 3 : 4);
  return 0;
}

int TQkBaseDispatcher::SetDTR(bool on) {
  std::lock_guard guard(lock_);
  dtrState_ = on;
  // Under DTR handshake the control mode stays, so flow control keeps driving the line; the level
  // is still sent to the device.
  if (line_.DtrControl != TDtrControl::Handshake)
    line_.DtrControl = on ? TDtrControl::Enable : TDtrControl::Disable;
  return EscapeFunction(on ? 5 : 6);
}

int TQkBaseDispatcher::SetRTS(bool on) {
  std::lock_guard guard(lock_);
  rtsState_ = on;
  // Only the plain Enable and Disable modes follow the new level; Handshake and the RS-485 Toggle
  // keep their mode.
  if (line_.RtsControl == TRtsControl::Enable || line_.RtsControl == TRtsControl::Disable)
    line_.RtsControl = on ? TRtsControl::Enable : TRtsControl::Disable;
  return EscapeFunction(on ? 3 : 4);
}

int TQkBaseDispatcher::SetModemLines(bool dtr, bool rts) {
  int result = SetDTR(dtr);
  // RTS is changed only when setting DTR succeeded.
  return result < 0 ? result : SetRTS(rts);
}

int TQkBaseDispatcher::SetHWFlow(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                 std::uint32_t options) {
  std::lock_guard guard(lock_);
  // Requires bufferResume <= bufferFull <= inSize_, otherwise nothing changes.
  if (bufferResume > bufferFull || bufferFull > inSize_) return ecBadArgument;
  if (options & (kHWFlowUseDTR | kHWFlowUseRTS)) {
    line_.DtrControl = (options & kHWFlowUseDTR)
                           ? TDtrControl::Handshake
                           : (dtrState_ ? TDtrControl::Enable : TDtrControl::Disable);
    line_.RtsControl = (options & kHWFlowUseRTS)
                           ? TRtsControl::Handshake
                           : (rtsState_ ? TRtsControl::Enable : TRtsControl::Disable);
    // XoffLim is kept as the space left when the hold starts: with inSize_ 4096 and bufferFull
    // 3072 it is 1024, and UpdateReceiveFlow turns it back into 3072. The limits are set only when
    // DTR or RTS handshake is asked for.
    line_.XoffLim = inSize_ - bufferFull;
    line_.XonLim = bufferResume;
  }
  // Naming either requirement sets both flags, so the one not named is turned off.
  if (options & (kHWFlowRequireDSR | kHWFlowRequireCTS)) {
    line_.OutxDsrFlow = (options & kHWFlowRequireDSR) != 0;
    line_.OutxCtsFlow = (options & kHWFlowRequireCTS) != 0;
  }
  return ApplyLineSettings();
}

int TQkBaseDispatcher::HWFlowOff() {
  std::lock_guard guard(lock_);
  line_.DtrControl = dtrState_ ? TDtrControl::Enable : TDtrControl::Disable;
  if (!rs485Mode_) line_.RtsControl = rtsState_ ? TRtsControl::Enable : TRtsControl::Disable;
  // The receive hold ends with the handshake, so ReceiveHeld no longer reports it.
  flowHeld_ = false;
  return ApplyLineSettings();
}

int TQkBaseDispatcher::SetSWFlow(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                 std::uint32_t options) {
  std::lock_guard guard(lock_);
  if (bufferResume > bufferFull || bufferFull > inSize_) return ecBadArgument;
  line_.InX = (options & kSWFlowReceive) != 0;
  line_.OutX = (options & kSWFlowTransmit) != 0;
  line_.XoffLim = inSize_ - bufferFull;
  line_.XonLim = bufferResume;
  // The standard XON and XOFF characters are installed each time, replacing any set earlier by
  // SetFlowChars.
  line_.XonChar = 17;
  line_.XoffChar = 19;
  return ApplyLineSettings();
}

int TQkBaseDispatcher::SWFlowOff() {
  std::lock_guard guard(lock_);
  line_.InX = line_.OutX = false;
  return ApplyLineSettings();
}

int TQkBaseDispatcher::SetFlowChars(char xon, char xoff) {
  std::lock_guard guard(lock_);
  line_.XonChar = xon;
  line_.XoffChar = xoff;
  return ApplyLineSettings();
}

int TQkBaseDispatcher::SetRS485(bool on) {
  std::lock_guard guard(lock_);
  rs485Mode_ = on;
  if (on) {
    line_.RtsControl = TRtsControl::Toggle;
  } else if (line_.RtsControl == TRtsControl::Toggle) {
    // Off undoes the toggle only; an RTS handshake set up meanwhile stays.
    line_.RtsControl = rtsState_ ? TRtsControl::Enable : TRtsControl::Disable;
  }
  return ApplyLineSettings();
}

// --- status ------------------------------------------------------------------------

void TQkBaseDispatcher::UpdateModemStatus(std::uint8_t lines) {
  std::lock_guard guard(lock_);
  // The high four bits carry the current line states and the low four sticky change bits, which
  // accumulate until GetModemStatus clears them. The ring bit is only noted when ring goes off;
  // the other three on any change.
  std::uint8_t state = lines & 0xF0;
  std::uint8_t changed = state ^ (modemStatus_ & 0xF0);
  std::uint8_t deltas = modemStatus_ & 0x0F;
  if (changed & kMsrCts) deltas |= kMsrDeltaCts;
  if (changed & kMsrDsr) deltas |= kMsrDeltaDsr;
  if ((changed & kMsrRi) && !(state & kMsrRi)) deltas |= kMsrRingEnded;
  if (changed & kMsrDcd) deltas |= kMsrDeltaDcd;
  modemStatus_ = static_cast<std::uint8_t>(state | deltas);
}

std::uint8_t TQkBaseDispatcher::GetModemStatus(std::uint8_t clearMask) {
  std::lock_guard guard(lock_);
  // The value is returned as it was before clearing; only change bits named in clearMask are
  // cleared, never the line states.
  std::uint8_t result = modemStatus_;
  modemStatus_ &= static_cast<std::uint8_t>(~(clearMask & 0x0F));
  return result;
}

bool TQkBaseDispatcher::CarrierDetected() {
  std::lock_guard guard(lock_);
  return (modemStatus_ & kMsrDcd) != 0;
}

void TQkBaseDispatcher::AddLineErrors(std::uint32_t flags) {
  std::lock_guard guard(lock_);
  lastError_ |= flags;
}

int TQkBaseDispatcher::GetLineError() {
  std::lock_guard guard(lock_);
  int result = 0;
  // One code is returned, by priority: with overrun and parity both pending the result is 2, and
  // both are cleared. A break is reported only when no other error is pending and stays set until
  // CheckLineBreak takes it.
  if (lastError_ & kLineRxOverflow) {
    result = 1;
  } else if (lastError_ & kLineOverrun) {
    result = 2;
  } else if (lastError_ & kLineParity) {
    result = 3;
  } else if (lastError_ & kLineFraming) {
    result = 4;
  } else if (lastError_ & kLineBreak) {
    result = 9;
  }
  lastError_ &= ~(kLineRxOverflow | kLineOverrun | kLineParity | kLineFraming);
  return result;
}

bool TQkBaseDispatcher::CheckLineBreak() {
  std::lock_guard guard(lock_);
  bool result = (lastError_ & kLineBreak) != 0;
  lastError_ &= ~kLineBreak;
  return result;
}

void TQkBaseDispatcher::SetDeviceError(int code) {
  std::lock_guard guard(lock_);
  deviceError_ = code;
  // The log records the code negated, as a positive value.
  LogEntry(kLogDeviceError, 0, static_cast<std::uint32_t>(-code));
}

void TQkBaseDispatcher::NoteDeviceLost() {
  std::lock_guard guard(lock_);
  // Only the first loss is noted. Carrier is dropped with its change bit set, so a modem status
  // trigger watching DCD fires and readers see a device read error.
  if (vanished_.exchange(true)) return;
  modemStatus_ = static_cast<std::uint8_t>((modemStatus_ & ~kMsrDcd) | kMsrDeltaDcd);
  deviceError_ = ecDeviceRead;
  LogEntry(kLogDeviceError, 1, static_cast<std::uint32_t>(-ecDeviceRead));
}

int TQkBaseDispatcher::TakeDeviceError() {
  std::lock_guard guard(lock_);
  return std::exchange(deviceError_, 0);
}

// --- receive buffer ---------------------------------------------------------------

std::uint32_t TQkBaseDispatcher::ReceiveUsed() const {
  // Head equal to tail means either empty or full; bufFull_ tells them apart. With a size of 4096,
  // head 10 and tail 4090 give (10 + 4096 - 4090) % 4096 = 16 bytes.
  if (bufFull_) return kReceiveBufferSize;
  return Wrap(bufHead_ + kBufMask - bufTail_);
}

bool TQkBaseDispatcher::ReceiveHeld() {
  std::lock_guard guard(lock_);
  bool handshake = line_.DtrControl == TDtrControl::Handshake ||
                   line_.RtsControl == TRtsControl::Handshake;
  // True while reading from the device is stalled: the buffer is full, it waits for room, or the
  // handshake holds the sender back.
  return bufFull_ || awaitingSpace_ || (flowHeld_ && handshake);
}

// Callers hold lock_. The hold starts when the fill reaches inSize_ - XoffLim, capped at the
// buffer size, and ends only when it drops to XonLim, so the two limits give hysteresis instead of
// toggling every byte.
void TQkBaseDispatcher::UpdateReceiveFlow() {
  bool handshake = line_.DtrControl == TDtrControl::Handshake ||
                   line_.RtsControl == TRtsControl::Handshake;
  // With neither handshake nor receive XON/XOFF there is nothing to hold, so a hold left from
  // earlier is dropped.
  if (!handshake && !line_.InX) {
    flowHeld_ = false;
    return;
  }
  std::uint32_t used = ReceiveUsed();
  std::uint32_t fullMark = inSize_ > line_.XoffLim ? inSize_ - line_.XoffLim : 0;
  fullMark = std::min<std::uint32_t>(fullMark, kReceiveBufferSize);
  if (!flowHeld_ && used >= fullMark) {
    flowHeld_ = true;
    if (line_.InX) SendImmediate(line_.XoffChar);
  } else if (flowHeld_ && used <= line_.XonLim) {
    flowHeld_ = false;
    if (line_.InX) SendImmediate(line_.XonChar);
    ReceiveSpaceFreed();
  }
}

// Called with lock_ held after bytes leave the buffer.
void TQkBaseDispatcher::AfterConsume() {
  UpdateReceiveFlow();
  // After a full buffer, reading resumes once a useful amount of room is
  // free rather than for every byte taken (or on the next tick, below).
  if (awaitingSpace_ && kReceiveBufferSize - ReceiveUsed() >= kResumeSpace) ResumeReceiving();
}

void TQkBaseDispatcher::ResumeReceiving() {
  awaitingSpace_ = false;
  morePending_ = false;
  ReceiveSpaceFreed();
}

// The tick path of the resume mentioned in AfterConsume: any free room restarts reading, however
// little.
void TQkBaseDispatcher::ResumeIfStalled() {
  std::lock_guard guard(lock_);
  if (awaitingSpace_ && !bufFull_) ResumeReceiving();
}

void TQkBaseDispatcher::ReadWhileHandling() {
  // Reading is done only on the dispatch thread, which alone moves the head, so readers on other
  // threads do nothing here.
  if (OnDispatchThread()) ReadIntoBuffer();
}

// Returns false when no buffer exists or the device holds nothing, true after a read or when the
// buffer is already full.
bool TQkBaseDispatcher::ReadIntoBuffer() {
  std::uint32_t head;
  std::uint32_t contiguous;
  std::uint32_t wrapped;
  {
    std::lock_guard guard(lock_);
    if (receive_.empty()) return false;
    if (bufFull_) return true;
    lastError_ |= ClearError(lineStatus_);
    if (lineStatus_.InQueue == 0) return false;
    std::uint32_t free = kReceiveBufferSize - ReceiveUsed();
    // The first piece runs from the head up to the tail or the end of the buffer, whichever comes
    // first; it never exceeds the free space. wrapped is the part of the wanted count that must go
    // to the start of the buffer.
    contiguous = bufTail_ > bufHead_ ? bufTail_ - bufHead_ : kReceiveBufferSize - bufHead_;
    std::uint32_t count = std::min(free, lineStatus_.InQueue);
    morePending_ = lineStatus_.InQueue > free;
    wrapped = count > contiguous ? count - contiguous : 0;
    head = bufHead_;
  }
  // Only this thread moves the head, and the space past it is free, so the
  // device is read without holding the lock.
  int got = ReadDevice(&receive_[head], contiguous);
  // A failed read is reported to the hook and counted as zero bytes, so the head does not move.
  if (got < 0) {
    NotifyHook(-1);
    got = 0;
  }
  int more = 0;
  // The start of the buffer is filled only when the first piece was filled completely; it may take
  // bytes up to the tail read now.
  if (static_cast<std::uint32_t>(got) == contiguous && wrapped > 0) {
    std::uint32_t tail;
    {
      std::lock_guard guard(lock_);
      tail = bufTail_;
    }
    more = ReadDevice(receive_.data(), tail);
    if (more < 0) {
      NotifyHook(-1);
      more = 0;
    }
  }
  std::lock_guard guard(lock_);
  std::uint32_t total = static_cast<std::uint32_t>(got + more);
  bufHead_ = Wrap(bufHead_ + total);
  // Only bytes that came in can fill the buffer; an empty or failed read
  // leaves it as it was.
  if (total > 0 && bufHead_ == bufTail_) bufFull_ = true;
  // A full buffer or more data than there was room for stalls reading until room is freed.
  if (bufFull_ || morePending_) awaitingSpace_ = true;
  unscanned_ += total;
  // The logged data is the first piece followed by the wrapped piece, in the order they arrived.
  if (total > 0 && log_.On()) {
    std::string data(&receive_[head], static_cast<std::size_t>(got));
    data.append(receive_.data(), static_cast<std::size_t>(more));
    LogEntry(kLogRead, 0, total, data);
  }
  UpdateReceiveFlow();
  return true;
}

// Callers hold lock_. Bytes from the tail up to used - unscanned_ were already scanned by the data
// triggers. Example: 10 used, 4 unscanned, 8 consumed: 6 were scanned, so 2 unscanned bytes go,
// unscanned_ becomes 2 and the scan restarts at the new tail.
void TQkBaseDispatcher::ConsumeReceived(std::uint32_t count) {
  if (count == 0) return;
  std::uint32_t used = ReceiveUsed();
  std::uint32_t scanned = used > unscanned_ ? used - unscanned_ : 0;
  bufTail_ = Wrap(bufTail_ + count);
  bufFull_ = false;
  if (count > scanned) {
    // Bytes taken before the trigger scan saw them are not scanned later.
    unscanned_ -= std::min(unscanned_, count - scanned);
    dataScanPos_ = bufTail_;
    scanPosMatched_ = false;
  }
}

bool TQkBaseDispatcher::CharReady() { return InBuffUsed() > 0; }

std::uint32_t TQkBaseDispatcher::InBuffUsed() {
  std::lock_guard guard(lock_);
  std::uint32_t used = ReceiveUsed();
  // During a delivery the handlers see only what they have not read yet, and every other thread
  // sees nothing.
  if (!peekMode_) return used;
  return OnHandlerThread() ? used - std::min(used, peekCount_) : 0;
}

int TQkBaseDispatcher::PeekChar(char& c, std::uint32_t count) {
  std::lock_guard guard(lock_);
  if (peekMode_ && !OnHandlerThread()) return ecBufferIsEmpty;
  // count is 1-based and counts past what the current handler already read: count 1 is the next
  // unread byte.
  std::uint32_t skipped = peekMode_ ? peekCount_ : 0;
  std::uint32_t used = ReceiveUsed();
  if (count == 0 || receive_.empty() || skipped + count > used) return ecBufferIsEmpty;
  c = receive_[Wrap(bufTail_ + skipped + count - 1)];
  return 0;
}

int TQkBaseDispatcher::GetChar(char& c) {
  std::lock_guard guard(lock_);
  std::uint32_t used = receive_.empty() ? 0 : ReceiveUsed();
  if (peekMode_) {
    // The bytes of a delivery are its handlers' until it ends and takes
    // what they read: a reader on another thread waits for that, so that
    // it never reads a byte the handlers took.
    if (!OnHandlerThread()) return ecBufferIsEmpty;
    // Never past the head: a handler reading more than is there gets
    // "buffer is empty" like any other reader.  A byte is traced the first
    // time any handler of the delivery reads it.
    if (peekCount_ >= used) return ecBufferIsEmpty;
    c = receive_[Wrap(bufTail_ + peekCount_)];
    if (++peekCount_ > peekTraced_) {
      peekTraced_ = peekCount_;
      trace_.Add('R', c);
    }
    return 0;
  }
  // Outside a delivery a byte is consumed at once, which can release a flow hold or resume
  // reading.
  if (used == 0) return ecBufferIsEmpty;
  c = receive_[bufTail_];
  ConsumeReceived(1);
  AfterConsume();
  trace_.Add('R', c);
  return 0;
}

int TQkBaseDispatcher::FlushInBuffer() {
  std::lock_guard guard(lock_);
  PurgeQueue(1);
  if (receive_.empty()) return 0;
  // During a delivery the flush marks every byte as read, so the delivery consumes them when it
  // ends; outside one they are consumed now. Partial trigger matches are dropped either way.
  if (peekMode_) {
    peekCount_ = ReceiveUsed();
  } else {
    ConsumeReceived(ReceiveUsed());
  }
  for (auto& trigger : dataTriggers_) trigger.ResetMatch();
  AfterConsume();
  return 0;
}

// --- transmit ring ----------------------------------------------------------------

std::uint32_t TQkBaseDispatcher::OutBuffUsed() {
  std::lock_guard guard(lock_);
  if (transmit_.empty()) return 0;
  // Head equal to tail is ambiguous; outFull_ marks the full case.
  if (outFull_) return outSize_;
  return (outHead_ + outSize_ - outTail_) % outSize_;
}

std::uint32_t TQkBaseDispatcher::OutBuffFree() {
  std::lock_guard guard(lock_);
  return outSize_ - OutBuffUsed();
}

int TQkBaseDispatcher::PutBlock(const void* buffer, std::size_t length) {
  std::lock_guard guard(lock_);
  if (!deviceOpen_ || transmit_.empty()) return ecCommNotOpen;
  // A write the device refused since the last call is reported here.
  if (deviceError_ != 0) return std::exchange(deviceError_, 0);
  if (length == 0) return 0;
  lastError_ |= ClearError(lineStatus_);
  // The free-space check and the copy happen under one hold of the lock,
  // so two senders cannot both claim the same space.
  if (OutBuffFree() < length) return ecOutputBufferTooSmall;
  const char* bytes = static_cast<const char*>(buffer);
  // The block goes to the device directly and outSent_ records it for the out-sent status trigger.
  if (WriteDevice(bytes, length) < 1) return ecPutBlockFail;
  outSent_ = true;
  LogEntry(kLogWrite, 0, static_cast<std::uint32_t>(length), std::string_view(bytes, length));
  trace_.Add('T', std::string_view(bytes, length));
  return 0;
}

// Caller holds lock_ and has checked the room. With outSize_ 100, head 90 and length 20, ten bytes
// go to 90..99, ten to 0..9, and the head ends at 10.
void TQkBaseDispatcher::CopyToTransmitRing(const char* buffer, std::size_t length) {
  std::size_t first = std::min<std::size_t>(length, outSize_ - outHead_);
  std::copy_n(buffer, first, transmit_.begin() + outHead_);
  std::copy_n(buffer + first, length - first, transmit_.begin());
  outHead_ = static_cast<std::uint32_t>((outHead_ + length) % outSize_);
  if (outHead_ == outTail_) outFull_ = true;
}

// Returns one contiguous view of the pending bytes, or an empty one. Example: size 100, tail 90,
// head 10: the 20 bytes are moved to 0..19 and tail 0, head 20 returned.
std::string_view TQkBaseDispatcher::TakeTransmitChunk() {
  std::lock_guard guard(lock_);
  if (transmit_.empty() || (!outFull_ && outHead_ == outTail_)) return {};
  if (outTail_ < outHead_) return {&transmit_[outTail_], outHead_ - outTail_};
  if (outHead_ == 0) return {&transmit_[outTail_], outSize_ - outTail_};
  // The data wraps: move it into one piece at the start of the ring.
  std::uint32_t count = OutBuffUsed();
  std::vector<char> piece(count);
  std::size_t first = outSize_ - outTail_;
  std::copy_n(transmit_.begin() + outTail_, first, piece.begin());
  std::copy_n(transmit_.begin(), count - first, piece.begin() + static_cast<std::ptrdiff_t>(first));
  std::copy(piece.begin(), piece.end(), transmit_.begin());
  outTail_ = 0;
  // A full ring keeps outFull_ set; count % outSize_ then puts the head back at 0.
  outHead_ = count % outSize_;
  return {transmit_.data(), count};
}

void TQkBaseDispatcher::AdvanceTransmitTail(std::size_t count) {
  std::lock_guard guard(lock_);
  if (transmit_.empty() || count == 0) return;
  outTail_ = static_cast<std::uint32_t>((outTail_ + count) % outSize_);
  outFull_ = false;
  // An emptied ring restarts at the beginning, so the next chunk is contiguous without a move.
  if (outTail_ == outHead_) outTail_ = outHead_ = 0;
}

bool TQkBaseDispatcher::TransmitPending() {
  std::lock_guard guard(lock_);
  return !transmit_.empty() && (outFull_ || outHead_ != outTail_);
}

void TQkBaseDispatcher::ResetTransmitRing() {
  outHead_ = outTail_ = 0;
  outFull_ = false;
}

int TQkBaseDispatcher::FlushOutBuffer() { return PurgeQueue(0); }

// --- triggers ------------------------------------------------------------------

int TQkBaseDispatcher::SetAvailLength(std::uint32_t count) {
  std::lock_guard guard(lock_);
  // Zero turns the available-data trigger off; RemoveTrigger(1) does the same.
  availLength_ = count;
  return 0;
}

bool TQkBaseDispatcher::HandleInUse(std::int32_t handle) const {
  // Handles are multiples of 8, and a status trigger adds its kind to its handle, so clearing the
  // low three bits recovers the base for comparison.
  auto same = [handle](std::int32_t other) { return (other & ~7) == handle; };
  return std::any_of(timerTriggers_.begin(), timerTriggers_.end(),
                     [&](const auto& t) { return same(t.Handle); }) ||
         std::any_of(dataTriggers_.begin(), dataTriggers_.end(),
                     [&](const auto& t) { return same(t.Handle); }) ||
         std::any_of(statusTriggers_.begin(), statusTriggers_.end(),
                     [&](const auto& t) { return same(t.Handle); });
}

int TQkBaseDispatcher::NewTriggerHandle() {
  // Handles are handed out in order as 8 times the counter until it reaches 8192; after that the
  // lowest multiple of 8 no trigger uses is searched from 8 upward.
  if (nextHandle_ < 8192) return nextHandle_++ * 8;
  std::int32_t handle = 8;
  while (HandleInUse(handle)) handle += 8;
  return handle;
}

int TQkBaseDispatcher::AddTimerTrigger() {
  std::lock_guard guard(lock_);
  TTimerTrigger trigger;
  trigger.Handle = NewTriggerHandle();
  timerTriggers_.push_back(trigger);
  return trigger.Handle;
}

int TQkBaseDispatcher::AddDataTrigger(const void* data, std::size_t length, bool ignoreCase) {
  std::lock_guard guard(lock_);
  TDataTrigger trigger;
  // A string the data trigger cannot hold fails with ecTriggerTooLong and takes no handle.
  if (!trigger.Assign(std::string_view(static_cast<const char*>(data), length), ignoreCase))
    return ecTriggerTooLong;
  trigger.Handle = NewTriggerHandle();
  dataTriggers_.push_back(trigger);
  return trigger.Handle;
}

int TQkBaseDispatcher::AddStatusTrigger(std::uint32_t kind) {
  if (kind < kStatusModem || kind > kStatusOutSent) return ecBadArgument;
  std::lock_guard guard(lock_);
  TStatusTrigger trigger;
  trigger.Handle = NewTriggerHandle() + static_cast<std::int32_t>(kind);
  trigger.Kind = kind;
  statusTriggers_.push_back(trigger);
  return trigger.Handle;
}

int TQkBaseDispatcher::SetTimerTrigger(std::int32_t handle, std::int64_t ticks, bool activate) {
  std::lock_guard guard(lock_);
  for (auto& trigger : timerTriggers_) {
    if (trigger.Handle != handle) continue;
    if (activate) {
      // Ticks of 0 reuse the previous period. Activating restarts the timer; deactivating only
      // clears Active.
      if (ticks != 0) trigger.Ticks = ticks;
      StartTickTimer(trigger.Timer, trigger.Ticks);
    }
    trigger.Active = activate;
    return 0;
  }
  return ecBadTriggerHandle;
}

int TQkBaseDispatcher::SetStatusTrigger(std::int32_t handle, std::uint32_t value, bool activate) {
  std::lock_guard guard(lock_);
  for (auto& trigger : statusTriggers_) {
    if (trigger.Handle != handle) continue;
    switch (trigger.Kind) {
      // The low byte holds the lines to watch and the high byte their states at arming. Example:
      // watching DCD while it is on stores DCD in both bytes, and CheckStatusTriggers fires when
      // DCD drops.
      case kStatusModem: {
        std::uint32_t mask = value & 0xFF;
        trigger.Value = static_cast<std::uint16_t>(((modemStatus_ & mask) << 8) | mask);
        break;
      }
      case kStatusLine: {
        // Caller bits 1, 2, 4 and 8 select overrun, parity, framing and break.
        std::uint32_t bits = 0;
        if (value & 1) bits |= kLineOverrun;
        if (value & 2) bits |= kLineParity;
        if (value & 4) bits |= kLineFraming;
        if (value & 8) bits |= kLineBreak;
        trigger.Value = static_cast<std::uint16_t>(bits);
        break;
      }
      default:
        trigger.Value = static_cast<std::uint16_t>(value);
        break;
    }
    trigger.Active = activate;
    // Arming clears Fired, so a trigger that fired can fire again.
    trigger.Fired = false;
    return 0;
  }
  return ecBadTriggerHandle;
}

int TQkBaseDispatcher::RemoveTrigger(std::int32_t handle) {
  std::lock_guard guard(lock_);
  // Handle 1 stands for the available-data trigger; 0 and negative handles are never valid.
  if (handle == 1) {
    availLength_ = 0;
    return 0;
  }
  if (handle < 2) return ecBadTriggerHandle;
  auto drop = [handle](auto& list) {
    auto it = std::find_if(list.begin(), list.end(),
                           [handle](const auto& t) { return t.Handle == handle; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  };
  if (drop(timerTriggers_) || drop(statusTriggers_) || drop(dataTriggers_)) return 0;
  return ecBadTriggerHandle;
}

void TQkBaseDispatcher::SaveTriggers(TSavedTriggers& saved) {
  std::lock_guard guard(lock_);
  // Whole trigger copies are kept, including timer states and partial data matches, and put back
  // as they were.
  saved = {availLength_, timerTriggers_, dataTriggers_, statusTriggers_};
}

void TQkBaseDispatcher::RestoreTriggers(const TSavedTriggers& saved) {
  std::lock_guard guard(lock_);
  availLength_ = saved.AvailLength;
  timerTriggers_ = saved.Timers;
  dataTriggers_ = saved.Data;
  statusTriggers_ = saved.Status;
}

// At most one expired timer is delivered per call. It is deactivated before the delivery, so it
// fires once until SetTimerTrigger activates it again.
bool TQkBaseDispatcher::CheckTimerTriggers() {
  std::int32_t handle = 0;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(timerTriggers_.begin(), timerTriggers_.end(), [](const auto& t) {
      return t.Active && TickTimerExpired(t.Timer);
    });
    if (it == timerTriggers_.end()) return false;
    it->Active = false;
    handle = it->Handle;
  }
  DispatchEvent(APW_TRIGGERTIMER, static_cast<std::uintptr_t>(handle), 0);
  return true;
}

bool TQkBaseDispatcher::CheckStatusTriggers() {
  std::int32_t handle = 0;
  std::uint32_t data = 0;
  {
    std::lock_guard guard(lock_);
    // Out-buffer levels are read once, so every trigger in this pass is judged against the same
    // values.
    std::uint32_t used = OutBuffUsed();
    std::uint32_t free = outSize_ - used;
    TStatusTrigger* fired = nullptr;
    for (auto& trigger : statusTriggers_) {
      if (!trigger.Active || trigger.Fired) continue;
      bool holds = false;
      switch (trigger.Kind) {
        case kStatusModem:
          // Fires when any watched line differs from its state at arming.
          holds = (((trigger.Value >> 8) ^ modemStatus_) & trigger.Value & 0xFF) != 0;
          break;
        case kStatusLine:
          holds = (trigger.Value & lastError_) != 0;
          // The threshold bits are replaced by all errors present, so a re-used trigger must be
          // set again with SetStatusTrigger.
          if (holds) trigger.Value = static_cast<std::uint16_t>(lastError_);
          break;
        case kStatusOutFree:
          holds = free >= trigger.Value;
          data = free;
          break;
        case kStatusOutUsed:
          holds = used <= trigger.Value;
          data = used;
          break;
        case kStatusOutSent:
          holds = outSent_;
          if (holds) outSent_ = false;
          break;
        default:
          break;
      }
      if (holds) {
        fired = &trigger;
        break;
      }
    }
    if (fired == nullptr) return false;
    // data can hold a level from an earlier out-buffer trigger that did not fire, so it is kept
    // only for the two kinds that report one.
    if (fired->Kind != kStatusOutFree && fired->Kind != kStatusOutUsed) data = 0;
    // The first holding trigger is delivered alone; Fired stops it until ClearStatusFired or a new
    // SetStatusTrigger.
    fired->Active = false;
    fired->Fired = true;
    statusFired_ = true;
    handle = fired->Handle;
    LogEntry(kLogStatus, static_cast<std::uint8_t>(fired->Kind), data);
  }
  // Delivered after the lock is released, since handlers may call back into the dispatcher.
  DispatchEvent(APW_TRIGGERSTATUS, static_cast<std::uintptr_t>(handle), data);
  return true;
}

void TQkBaseDispatcher::ClearStatusFired() {
  std::lock_guard guard(lock_);
  for (auto& trigger : statusTriggers_) trigger.Fired = false;
  statusFired_ = false;
}

bool TQkBaseDispatcher::CheckDataTriggers() {
  std::unique_lock guard(lock_);
  if (receive_.empty()) return false;
  // With no data triggers and no match pending, all new bytes count as scanned at once.
  if (dataTriggers_.empty() && !scanPosMatched_) {
    // Nothing to match: the scan position simply follows the head.
    dataScanPos_ = Wrap(dataScanPos_ + unscanned_);
    unscanned_ = 0;
  }
  while (unscanned_ > 0) {
    std::uint32_t position = dataScanPos_;
    char c = receive_[position];
    // scanPosMatched_ is set when an available-data event interrupted this byte: its characters
    // were already fed to the triggers and must not be fed twice.
    if (!scanPosMatched_) {
      for (auto& trigger : dataTriggers_) {
        if (trigger.Length != 0 && trigger.Match(c)) trigger.Matched = true;
      }
    }
    scanPosMatched_ = false;
    std::uint32_t longest = 0;
    for (const auto& trigger : dataTriggers_) {
      if (trigger.Matched) longest = std::max(longest, trigger.Length);
    }
    // No trigger completed at this byte: step on and look at the next.
    if (longest == 0) {
      dataScanPos_ = Wrap(position + 1);
      --unscanned_;
      continue;
    }
    // Before a data match, bytes preceding the matched text are offered as available data.
    // Example: tail 0, match ending at 9, longest 3: upTo 10 gives count 7; with an available
    // length of 5 the event carries 7 and the scan stays here, so the next call delivers the data
    // trigger.
    if (availLength_ != 0 && lastAvailPos_ != position) {
      std::uint32_t upTo = Wrap(position + kBufMask - bufTail_) + 1;
      std::uint32_t count = upTo > longest ? upTo - longest : 0;
      if (count >= availLength_) {
        dataScanPos_ = position;
        lastAvailPos_ = position;
        scanPosMatched_ = true;  // the byte here has been matched already
        guard.unlock();
        DispatchEvent(APW_TRIGGERAVAIL, count, 0);
        return true;
      }
    }
    std::vector<std::pair<std::int32_t, std::uint32_t>> matched;
    // Every trigger completed at this byte is delivered, the latest added first, each with its own
    // length.
    for (auto it = dataTriggers_.rbegin(); it != dataTriggers_.rend(); ++it) {
      if (!it->Matched) continue;
      it->Matched = false;
      matched.emplace_back(it->Handle, it->Length);
    }
    dataScanPos_ = Wrap(position + 1);
    --unscanned_;
    guard.unlock();
    for (const auto& [handle, length] : matched) {
      DispatchEvent(APW_TRIGGERDATA, static_cast<std::uintptr_t>(handle), length);
      // A close asked for by a handler stops the remaining deliveries of this byte.
      if (CloseRequested()) break;
    }
    return true;
  }
  std::uint32_t used = ReceiveUsed();
  // Once all bytes are scanned, the whole fill is offered as available data when it reaches the
  // set length and the scan has moved since the last such event.
  if (availLength_ != 0 && lastAvailPos_ != dataScanPos_ && used >= availLength_) {
    lastAvailPos_ = dataScanPos_;
    guard.unlock();
    DispatchEvent(APW_TRIGGERAVAIL, used, 0);
    return true;
  }
  return false;
}

// --- handlers and delivery ------------------------------------------------------

int TQkBaseDispatcher::RegisterWindowHandler(std::uint32_t window) {
  std::lock_guard guard(lock_);
  // The same window can be registered more than once and then gets each message once per
  // registration.
  windowHandlers_.push_back({window, false});
  return 0;
}

int TQkBaseDispatcher::DeregisterWindowHandler(std::uint32_t window) {
  std::lock_guard guard(lock_);
  for (auto it = windowHandlers_.begin(); it != windowHandlers_.end(); ++it) {
    if (it->Window != window || it->Deleted) continue;
    // During a delivery an entry is only marked, because DeliverToHandlers walks the lists by
    // index; DispatchEvent drops marked entries afterwards.
    if (BusyLocked()) {
      it->Deleted = true;
      handlersDeleted_ = true;
    } else {
      windowHandlers_.erase(it);
    }
    return 0;
  }
  return ecBadHandle;
}

int TQkBaseDispatcher::RegisterProcHandler(TProcHandler proc) {
  std::lock_guard guard(lock_);
  int token = nextToken_++;
  procHandlers_.push_back({token, std::move(proc), false});
  return token;
}

int TQkBaseDispatcher::DeregisterProcHandler(int token) {
  std::lock_guard guard(lock_);
  for (auto it = procHandlers_.begin(); it != procHandlers_.end(); ++it) {
    if (it->Token != token || it->Deleted) continue;
    if (BusyLocked()) {
      it->Deleted = true;
      handlersDeleted_ = true;
    } else {
      procHandlers_.erase(it);
    }
    return 0;
  }
  return ecBadHandle;
}

void TQkBaseDispatcher::DropDeletedHandlers() {
  // Callers hold lock_ and no delivery is running.
  std::erase_if(windowHandlers_, [](const auto& h) { return h.Deleted; });
  std::erase_if(procHandlers_, [](const auto& h) { return h.Deleted; });
  handlersDeleted_ = false;
}

// Procedure handlers are called first, then windows. peekCount_ restarts for each handler, so each
// reads the delivery's bytes from the first; maxPeek_ keeps the most any one read, which
// DispatchEvent consumes.
void TQkBaseDispatcher::DeliverToHandlers(std::uint32_t message, std::uintptr_t param1,
                                          std::intptr_t param2, bool& aborted) {
  // The lists only grow during a delivery (removals are marked), so an
  // index stays valid while the lock is released for the call.
  auto stop = [this]() {
    std::lock_guard guard(lock_);
    return closeRequested_ || KillThreads.load();
  };
  for (std::size_t i = 0;; ++i) {
    TProcHandler proc;
    {
      std::lock_guard guard(lock_);
      if (i >= procHandlers_.size()) break;
      if (procHandlers_[i].Deleted) continue;
      proc = procHandlers_[i].Proc;
      peekCount_ = 0;
      // Zero marks a procedure handler, which OnHandlerThread accepts only on the delivering
      // thread.
      handlerWindowThread_ = 0;
    }
    proc(message, param1, param2);
    std::lock_guard guard(lock_);
    maxPeek_ = std::max(maxPeek_, peekCount_);
    if (closeRequested_) {
      aborted = true;
      return;
    }
  }
  for (std::size_t i = 0;; ++i) {
    std::uint32_t window;
    {
      std::lock_guard guard(lock_);
      if (i >= windowHandlers_.size()) break;
      if (windowHandlers_[i].Deleted) continue;
      window = windowHandlers_[i].Window;
      peekCount_ = 0;
      handlerWindowThread_ = pf::GetWindowThreadId(window);
    }
    // A close or thread shutdown is checked before each send, so no window is sent to after one
    // was asked for.
    if (stop()) {
      aborted = true;
      return;
    }
    pf::LRESULT result = 0;
    // Blocking send with a timeout; a window that fails to answer is reported to the debug output
    // and the delivery goes on to the next.
    if (!pf::SendMessageTimeout(window, message, param1, param2, pf::SMTO_BLOCK,
                                kHandlerSendTimeoutMs, &result)) {
      pf::OutputDebugString(("Trigger message not handled by window " + std::to_string(window) +
                             ", error " + std::to_string(pf::GetLastWindowError()))
                                .c_str());
    }
    std::lock_guard guard(lock_);
    maxPeek_ = std::max(maxPeek_, peekCount_);
    if (closeRequested_) {
      aborted = true;
      return;
    }
  }
}

bool TQkBaseDispatcher::OnHandlerThread() const {
  bool delivering = std::this_thread::get_id() == deliveringThread_;
  if (handlerWindowThread_ == 0) return delivering;
  // A window's handler runs on the window's thread: called at once when
  // that is the delivering thread, else while it serves the send (the
  // same thread may read again after it, outside the delivery).
  if (pf::GetCurrentThreadId() != handlerWindowThread_) return false;
  return delivering || pf::InSendMessage();
}

bool TQkBaseDispatcher::DispatchEvent(std::uint32_t message, std::uintptr_t param1,
                                      std::uint32_t data) {
  std::intptr_t param2;
  {
    std::lock_guard guard(lock_);
    dispatching_ = true;
    deliveringThread_ = std::this_thread::get_id();
    // Only available-data and data events let handlers read in peek mode; other events read
    // normally.
    peekMode_ = message == APW_TRIGGERAVAIL || message == APW_TRIGGERDATA;
    maxPeek_ = 0;
    peekCount_ = 0;
    peekTraced_ = 0;
    // Port handle in the high 16 bits, data in the low 16: handle 3 and data 7 give 0x00030007.
    // Data over 65535 keeps only its low 16 bits.
    param2 = static_cast<std::intptr_t>((static_cast<std::uint32_t>(handle_) << 16) | (data & 0xFFFF));
    LogEntry(kLogEvent, static_cast<std::uint8_t>(message & 0xFF), static_cast<std::uint32_t>(param1));
  }
  bool aborted = false;
  DeliverToHandlers(message, param1, param2, aborted);
  std::lock_guard guard(lock_);
  bool result = !aborted;
  if (peekMode_) {
    peekMode_ = false;
    if (!receive_.empty()) {
      // The bytes the most reading handler took are consumed now, capped by what is still in the
      // buffer.
      std::uint32_t taken = std::min(maxPeek_, ReceiveUsed());
      ConsumeReceived(taken);
      AfterConsume();
    }
    // An available-data event whose handlers did not take exactly the offered count reports false,
    // as does any aborted delivery.
    if (message == APW_TRIGGERAVAIL && maxPeek_ != param1) result = false;
  }
  peekCount_ = 0;
  deliveringThread_ = {};
  handlerWindowThread_ = 0;
  dispatching_ = false;
  // Entries marked during the delivery are removed only now, when nothing walks the lists.
  if (handlersDeleted_) DropDeletedHandlers();
  return result;
}

// --- tracing and logging --------------------------------------------------------

int TQkBaseDispatcher::InitTracing(std::int64_t entries) {
  // Each trace and log call runs under lock_; starting fails with a not-enabled error until Init
  // has allocated storage.
  return Locked([&] { return trace_.Init(entries); });
}
int TQkBaseDispatcher::ClearTracing() {
  return Locked([&] { return trace_.Clear(), 0; });
}
int TQkBaseDispatcher::AbortTracing() {
  return Locked([&] { return trace_.Abort(), 0; });
}
int TQkBaseDispatcher::StartTracing() {
  return Locked([&] { return trace_.Allocated() ? (trace_.Start(), 0) : ecTracingNotEnabled; });
}
int TQkBaseDispatcher::StopTracing() {
  return Locked([&] { return trace_.Stop(), 0; });
}
int TQkBaseDispatcher::DumpTrace(const std::filesystem::path& file, bool inHex) {
  return Locked([&] { return trace_.Dump(file, inHex, false); });
}
int TQkBaseDispatcher::AppendTrace(const std::filesystem::path& file, bool inHex) {
  return Locked([&] { return trace_.Dump(file, inHex, true); });
}
int TQkBaseDispatcher::InitLogging(std::int64_t size) {
  return Locked([&] { return log_.Init(size); });
}
int TQkBaseDispatcher::ClearLogging() {
  return Locked([&] { return log_.Clear(), 0; });
}
int TQkBaseDispatcher::AbortLogging() {
  return Locked([&] { return log_.Abort(), 0; });
}
int TQkBaseDispatcher::StartLogging() {
  return Locked([&] { return log_.Allocated() ? (log_.Start(), 0) : ecLoggingNotEnabled; });
}
int TQkBaseDispatcher::StopLogging() {
  return Locked([&] { return log_.Stop(), 0; });
}
int TQkBaseDispatcher::DumpLog(const std::filesystem::path& file, bool inHex) {
  return Locked([&] { return log_.Dump(file, inHex, false); });
}
int TQkBaseDispatcher::AppendLog(const std::filesystem::path& file, bool inHex) {
  return Locked([&] { return log_.Dump(file, inHex, true); });
}

// Log times are 32-bit milliseconds since the open and wrap after about 49.7 days.
std::uint32_t TQkBaseDispatcher::MillisecondsSinceOpen() const {
  return static_cast<std::uint32_t>(CurrentMilliseconds() - openedAtMs_);
}

void TQkBaseDispatcher::LogEntry(std::uint8_t kind, std::uint8_t subKind, std::uint32_t value,
                                 std::string_view data) {
  std::lock_guard guard(lock_);
  log_.Add(kind, subKind, MillisecondsSinceOpen(), value, data);
}

// --- other ---------------------------------------------------------------------------

int TQkBaseDispatcher::SetUserData(int index, std::intptr_t value) {
  // Indices 1 to 3 map to slots 0 to 2.
  if (index < 1 || index > static_cast<int>(kMaxUserIndex)) return ecBadArgument;
  std::lock_guard guard(lock_);
  userData_[index - 1] = value;
  return 0;
}

int TQkBaseDispatcher::GetUserData(int index, std::intptr_t& value) {
  if (index < 1 || index > static_cast<int>(kMaxUserIndex)) return ecBadArgument;
  std::lock_guard guard(lock_);
  value = userData_[index - 1];
  return 0;
}

void TQkBaseDispatcher::SetOption(std::uint32_t bits) {
  std::lock_guard guard(lock_);
  options_ |= bits;
}

void TQkBaseDispatcher::ClearOption(std::uint32_t bits) {
  std::lock_guard guard(lock_);
  options_ &= ~bits;
}

std::uint32_t TQkBaseDispatcher::Options() {
  std::lock_guard guard(lock_);
  return options_;
}

// The former value is handed back so the caller can restore it afterwards.
void TQkBaseDispatcher::SetDispatchBusy(bool busy, bool& previous) {
  std::lock_guard guard(lock_);
  previous = heldBusy_;
  heldBusy_ = busy;
}

bool TQkBaseDispatcher::Dispatching() {
  std::lock_guard guard(lock_);
  return BusyLocked();
}

bool TQkBaseDispatcher::CloseRequested() {
  std::lock_guard guard(lock_);
  return closeRequested_;
}

}  // namespace qp::comm
