// The serial dispatcher on a termios device and its three port threads.
#include "comm/serial/Win32Dispatcher.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "comm/core/ErrorCodes.h"
#include "comm/core/QkExceptions.h"
#include "platform/DebugOutput.h"

namespace qp::comm {

namespace pf = qp::platform;
using std::chrono::milliseconds;

namespace {

// How long StartThread waits for a new thread to report that it has started.
constexpr milliseconds kStartWait{3000};
// How long PurgeQueue waits for the output thread to carry out a flush before clearing the
// transmit buffer itself.
constexpr milliseconds kFlushWait{3000};
// The dispatch thread's wait for a line event before it runs timers instead, and the output
// thread's pause after a failed poll.
constexpr milliseconds kTick{50};
// The event thread waits for the dispatch thread in slices of this length, so that it checks
// KillThreads between them.
constexpr milliseconds kReadyWait{100};
constexpr int kIdlePollMs = 500;
// Modem line changes are only found by comparing ModemStatus after each poll, so with modem lines
// the poll timeout is shortened to notice changes within about 50 ms.
constexpr int kModemLinePollMs = 50;

pf::SerialParity ParityOf(std::uint8_t parity) {
  switch (parity) {
    case kParityOdd: return pf::SerialParity::Odd;
    case kParityEven: return pf::SerialParity::Even;
    case kParityMark: return pf::SerialParity::Mark;
    case kParitySpace: return pf::SerialParity::Space;
    // Any unknown parity code means no parity.
    default: return pf::SerialParity::None;
  }
}

std::uint8_t ParityCode(pf::SerialParity parity) {
  switch (parity) {
    case pf::SerialParity::Odd: return kParityOdd;
    case pf::SerialParity::Even: return kParityEven;
    case pf::SerialParity::Mark: return kParityMark;
    case pf::SerialParity::Space: return kParitySpace;
    default: return kParityNone;
  }
}

// "COM<n>" (also written "\\.\COM<n>") names a port through the machine
// root's port map; anything else is a device path.
std::string DevicePathOf(const std::string& name) {
  // Matches an optional "\\.\" prefix, then "COM" in any case and a number, so "com3" becomes the
  // device path for port 3.
  static const std::regex kPortName(R"((?:\\\\\.\\)?COM([0-9]+))", std::regex::icase);
  std::smatch match;
  if (std::regex_match(name, match, kPortName)) return pf::ComPortDevicePath(std::stoi(match[1])).string();
  return name;
}

}  // namespace

TQkWin32Dispatcher::TQkWin32Dispatcher(TQkBaseComponent* owner) : TQkBaseDispatcher(owner) {}

TQkWin32Dispatcher::~TQkWin32Dispatcher() {
  // A destructor must not throw, so a failed close is only written to the debug output; the
  // threads are still stopped and joined below.
  try {
    ClosePort();
  } catch (const std::exception& e) {
    pf::OutputDebugString((std::string("Serial port: closing on destruction failed: ") + e.what()).c_str());
  }
  KillThreads = true;
  JoinDeviceThreads();
  JoinThread(dispatchThread_, "dispatch");
}

int TQkWin32Dispatcher::ThreadCount() const { return threadsRunning_.load(); }

void TQkWin32Dispatcher::Report(int code, const std::string& what) {
  // A code of 0 only writes the message to the debug output.
  if (code != 0) SetDeviceError(code);
  pf::OutputDebugString(("Serial port: " + what).c_str());
}

// --- device operations ---------------------------------------------------------

int TQkWin32Dispatcher::OpenDevice(const std::string& name, std::uint32_t, std::uint32_t) {
  std::lock_guard guard(deviceLock_);
  // The error code is kept in lastSystemError_ and -1 returned; on success the descriptor is
  // returned, the remembered settings start from their defaults, and the current modem lines are
  // recorded.
  std::uint32_t error = device_.Open(DevicePathOf(name));
  if (error != 0) {
    lastSystemError_ = error;
    return -1;
  }
  settings_ = pf::SerialSettings{};
  appliedLines_ = device_.ModemStatus();
  return device_.Descriptor();
}

int TQkWin32Dispatcher::CloseDevice() {
  // The threads that wait on the descriptor end before it is closed, so
  // that none of them ever polls a closed (or reused) descriptor.
  KillThreads = true;
  JoinDeviceThreads();
  std::lock_guard guard(deviceLock_);
  device_.Close();
  return 0;
}

// The queue sizes are not used; the result is only whether the device is open.
bool TQkWin32Dispatcher::SetupQueues(std::uint32_t, std::uint32_t) { return device_.IsOpen(); }

int TQkWin32Dispatcher::EscapeFunction(int code) {
  std::lock_guard guard(deviceLock_);
  std::uint32_t error = 0;
  // Codes 3 to 6 raise and lower RTS and DTR; every other code does nothing, and 0 is returned in
  // all cases, any failure being kept only in lastSystemError_.
  switch (code) {
    case 3: error = device_.SetRts(true); break;
    case 4: error = device_.SetRts(false); break;
    case 5: error = device_.SetDtr(true); break;
    case 6: error = device_.SetDtr(false); break;
    default: break;
  }
  if (error != 0) lastSystemError_ = error;
  return 0;
}

int TQkWin32Dispatcher::PurgeQueue(int which) {
  // Purging input goes to the device directly.
  if (which == 1) {
    std::lock_guard guard(deviceLock_);
    device_.PurgeInput();
    return 0;
  }
  // The output purge is handed to the output thread so that it cannot race with a write already
  // under way; on the output thread itself this would wait for itself, so the purge is done
  // directly there.
  if (outputThread_.joinable() && std::this_thread::get_id() != outputThread_.get_id()) {
    flushDone_.Reset();
    flushRequested_ = true;
    outputWake_.Set();
    if (flushDone_.Wait(kFlushWait)) return 0;
    // After a timeout the request is withdrawn so that the output thread does not carry it out
    // later, and the transmit ring and the device are cleared here.
    flushRequested_ = false;
    Report(0, "output thread did not take the flush; transmit buffer cleared directly");
  }
  {
    std::lock_guard guard(Lock());
    ResetTransmitRing();
  }
  std::lock_guard guard(deviceLock_);
  device_.PurgeOutput();
  return 0;
}

std::uint32_t TQkWin32Dispatcher::ClearError(TLineStatus& status) {
  std::lock_guard guard(deviceLock_);
  status.InQueue = static_cast<std::uint32_t>(device_.BytesWaiting());
  status.OutQueue = static_cast<std::uint32_t>(device_.BytesQueuedForOutput());
  // The error mask is always 0; only the two queue counts are filled in.
  return 0;  // line errors are added as the reads find them
}

int TQkWin32Dispatcher::GetLineState(TLineSettings& settings) {
  std::lock_guard guard(deviceLock_);
  settings.BaudRate = settings_.baud;
  settings.ByteSize = static_cast<std::uint8_t>(settings_.dataBits);
  settings.Parity = ParityCode(settings_.parity);
  // One stop bit gives 0; two stop bits give 2, or 1 when the data size is 5 bits.
  settings.StopBits = settings_.stopBits >= 2 ? (settings_.dataBits == 5 ? 1 : 2) : 0;
  settings.OutxCtsFlow = settings_.hardwareFlow;
  settings.OutX = settings_.transmitXonXoff;
  settings.XonChar = settings_.xonChar;
  settings.XoffChar = settings_.xoffChar;
  return device_.IsOpen() ? 0 : -1;
}

int TQkWin32Dispatcher::SetLineState(const TLineSettings& line) {
  pf::SerialSettings wanted;
  // StopBits 0 asks for one stop bit and any other value for two; hardware flow control is on when
  // either CTS output flow or RTS handshake is asked for.
  wanted.baud = ActualBaudRate(line.BaudRate);
  wanted.dataBits = line.ByteSize;
  wanted.parity = ParityOf(line.Parity);
  wanted.stopBits = line.StopBits == 0 ? 1 : 2;
  wanted.hardwareFlow = line.OutxCtsFlow || line.RtsControl == TRtsControl::Handshake;
  wanted.transmitXonXoff = line.OutX;
  wanted.xonChar = line.XonChar;
  wanted.xoffChar = line.XoffChar;
  std::lock_guard guard(deviceLock_);
  std::uint32_t error = device_.Apply(wanted);
  if (error != 0) {
    lastSystemError_ = error;
    return -static_cast<int>(error);
  }
  // The settings are kept only after the device accepted them, so GetLineState reports what was
  // applied.
  settings_ = wanted;
  return 0;
}

int TQkWin32Dispatcher::ReadDevice(char* buffer, std::size_t size) {
  std::uint32_t errors = 0;
  ssize_t got;
  int failure = 0;
  {
    std::lock_guard guard(deviceLock_);
    if (!device_.IsOpen()) return -1;
    got = device_.Read(buffer, size, errors);
    // errno is captured while the device lock is still held, before another device call can change
    // it.
    if (got < 0) failure = device_.LastErrno();
  }
  // Line errors found by the read are counted even when the read then fails.
  if (errors != 0) AddLineErrors(errors);
  if (got >= 0) return static_cast<int>(got);
  lastSystemError_ = pf::SerialErrorFromErrno(failure);
  // EIO is treated as the device having gone away: the loss is noted and no device error is set,
  // unlike other read failures.
  if (failure == EIO) {
    NoteDeviceLost();
    pf::OutputDebugString("Serial port: the device went away; reading has ended");
  } else {
    Report(ecDeviceRead, std::string("read failed: ") + std::strerror(failure));
  }
  return -1;
}

int TQkWin32Dispatcher::WriteDevice(const char* buffer, std::size_t size) {
  // Nothing is written to the device here: the bytes are queued in the transmit ring and the
  // output thread is woken, and the whole size is always returned.
  CopyToTransmitRing(buffer, size);
  outputWake_.Set();
  return static_cast<int>(size);
}

void TQkWin32Dispatcher::SendImmediate(char c) {
  std::lock_guard guard(deviceLock_);
  // Bypasses the transmit ring and writes the single byte straight to the device.
  if (device_.Write(&c, 1) != 1)
    pf::OutputDebugString("Serial port: a flow-control character could not be sent");
}

// --- threads -------------------------------------------------------------------

void TQkWin32Dispatcher::StartThread(std::thread& thread, void (TQkWin32Dispatcher::*body)()) {
  // started_ is reset first so that the wait below can only be ended by this new thread; a timeout
  // is reported but the thread is kept.
  started_.Reset();
  thread = std::thread([this, body] {
    ++threadsRunning_;
    started_.Set();
    (this->*body)();
    --threadsRunning_;
  });
  if (!started_.Wait(kStartWait)) Report(0, "a port thread did not start in time");
}

void TQkWin32Dispatcher::StartDispatcher() {
  // exchange both marks the dispatcher as running and detects a second start in one step.
  if (Running.exchange(true)) throw EQkException("Dispatcher already started");
  // Threads of an earlier close that finished after a delivery.
  JoinDeviceThreads();
  JoinThread(dispatchThread_, "dispatch");
  // The stop flags and the shared event state are reset before any thread starts, so that none of
  // them exits at once or sees a stale event.
  KillThreads = false;
  listening_ = true;
  flushRequested_ = false;
  lineMask_ = 0;
  lineEvent_.Reset();
  ready_.Reset();
  StartThread(eventThread_, &TQkWin32Dispatcher::EventThread);
  StartThread(dispatchThread_, &TQkWin32Dispatcher::DispatchThread);
  StartThread(outputThread_, &TQkWin32Dispatcher::OutputThread);
}

void TQkWin32Dispatcher::AwaitPreviousClose() {
  // Nothing is joined when no close is pending, or on the dispatch thread, which cannot join
  // itself.
  if (!CloseRequested() || std::this_thread::get_id() == dispatchThread_.get_id()) return;
  JoinDeviceThreads();
  JoinThread(dispatchThread_, "dispatch");
}

void TQkWin32Dispatcher::StopDispatcher() {
  if (!Running) throw EQkException("Dispatcher not running");
  KillThreads = true;
  JoinDeviceThreads();
  // Wakes the dispatch thread from its event wait so it sees KillThreads without waiting out its
  // tick.
  lineEvent_.Set();
  // Called from a handler on the dispatch thread, the thread cannot wait
  // for itself: it ends when the handler returns and the destructor joins
  // it.
  if (std::this_thread::get_id() != dispatchThread_.get_id()) JoinThread(dispatchThread_, "dispatch");
  Running = false;
}

void TQkWin32Dispatcher::JoinThread(std::thread& thread, const char* name) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    Report(0, std::string("the ") + name + " thread cannot wait for itself; it is left to end");
    // Detached rather than joined, since joining the calling thread would never return.
    thread.detach();
    return;
  }
  thread.join();
}

void TQkWin32Dispatcher::JoinDeviceThreads() {
  // Each wake ends the wait a thread may be blocked in: eventWake_ and outputWake_ end the polls,
  // and ready_ releases the event thread's wait for the dispatch thread.
  eventWake_.Set();
  outputWake_.Set();
  ready_.Set();
  JoinThread(eventThread_, "event");
  JoinThread(outputThread_, "output");
}

void TQkWin32Dispatcher::EventThread() {
  std::uint32_t lines;
  bool hasLines;
  {
    std::lock_guard guard(deviceLock_);
    lines = device_.ModemStatus();
    hasLines = device_.HasModemLines();
  }
  // The modem lines at start are reported before the first poll.
  UpdateModemStatus(static_cast<std::uint8_t>(lines));
  while (!KillThreads) {
    bool gone = DeviceVanished();
    // The device is listened to only while receiving is not held, and after it has vanished only
    // while bytes remain to be drained.
    bool listen = !ReceiveHeld() && (!gone || device_.BytesWaiting() > 0);
    // A descriptor that is not listened to is left out altogether: a hung
    // up terminal reports POLLHUP even when no event is asked for.
    pollfd fds[2] = {{listen ? device_.Descriptor() : -1, POLLIN, 0},
                     {eventWake_.Descriptor(), POLLIN, 0}};
    int n = ::poll(fds, 2, hasLines ? kModemLinePollMs : kIdlePollMs);
    // An interrupted poll is retried; any other failure ends the thread with listening_ cleared.
    if (n < 0) {
      if (errno == EINTR) continue;
      listening_ = false;
      Report(ecDeviceRead, std::string("waiting for line events failed: ") + std::strerror(errno));
      return;
    }
    // The wake is cleared so that the next poll blocks again.
    if (fds[1].revents != 0) eventWake_.Clear();
    if (KillThreads) break;
    std::uint32_t mask = 0;
    if (fds[0].revents & POLLIN) mask |= kEventReceived;
    // A hangup also sets the received bit so that any data still waiting is read; once the device
    // has vanished, a hangup is not reported again.
    if (!gone && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) mask |= kEventHangUp | kEventReceived;
    if (hasLines) {
      std::lock_guard guard(deviceLock_);
      std::uint32_t now = device_.ModemStatus();
      if (now != lines) mask |= kEventModemLines;
      lines = now;
    }
    if (mask == 0) continue;
    // Bits are ORed in so that events are kept until the dispatch thread takes them with exchange.
    lineMask_ |= mask;
    lineEvent_.Set();
    // In lock-step with the dispatch thread: the device is not waited on
    // again before this event has been processed.
    while (!KillThreads && !ready_.Wait(kReadyWait)) {
    }
    // Listening stops only after the dispatch thread has processed the hangup.
    if (mask & kEventHangUp) listening_ = false;
  }
}

void TQkWin32Dispatcher::DispatchThread() {
  dispatchId_ = std::this_thread::get_id();
  while (!KillThreads && !CloseRequested()) {
    // With no line event in one tick, the timers run instead, so they run about every 50 ms while
    // the line is quiet.
    if (lineEvent_.Wait(kTick)) {
      std::uint32_t mask = lineMask_.exchange(0);
      if (KillThreads) break;
      ProcessLineEvent(mask);
      // Releases the event thread to poll the device again.
      ready_.Set();
    } else if (!KillThreads) {
      RunTimers();
    }
  }
  // Set on leaving, so that an event thread waiting for this thread is released.
  ready_.Set();
  dispatchId_ = std::thread::id{};
  // A close asked for while handlers ran is finished here, after them; the
  // thread is joined by the next start or by the destructor.
  if (FinishDeferredClose()) Running = false;
}

void TQkWin32Dispatcher::RunStatusLoop() {
  while (!CloseRequested() && !KillThreads && CheckStatusTriggers()) {
  }
  ClearStatusFired();
}

// Modem lines, received data and hangup are handled in that order; trigger handlers are skipped
// while Dispatching() is true.
void TQkWin32Dispatcher::ProcessLineEvent(std::uint32_t mask) {
  if (mask & kEventModemLines) {
    std::uint32_t lines;
    {
      std::lock_guard guard(deviceLock_);
      lines = device_.ModemStatus();
    }
    UpdateModemStatus(static_cast<std::uint8_t>(lines));
    if (!Dispatching()) RunStatusLoop();
  }
  if (mask & kEventReceived) {
    // Data is read into the buffer even while handlers run, so no trigger checks are needed for
    // that.
    ReadIntoBuffer();
    if (!Dispatching()) {
      RunStatusLoop();
      while (!CloseRequested() && !KillThreads && CheckDataTriggers()) {
      }
    }
  }
  if (mask & kEventHangUp) {
    NoteDeviceLost();
    pf::OutputDebugString("Serial port: the other side of the device closed");
    if (!Dispatching()) RunStatusLoop();
  }
}

void TQkWin32Dispatcher::RunTimers() {
  // Runs before the Dispatching() check, so it still runs while a handler is busy.
  ResumeIfStalled();
  if (CloseRequested() || Dispatching()) return;
  while (!CloseRequested() && !KillThreads) {
    // Status triggers go first; timer triggers are checked only when no status trigger fired, and
    // the loop ends when neither fires.
    if (CheckStatusTriggers()) continue;
    if (!CheckTimerTriggers()) break;
  }
  ClearStatusFired();
}

bool TQkWin32Dispatcher::HandleFlushRequest() {
  // exchange takes the request exactly once, whether it was made by PurgeQueue or found again when
  // the thread ends.
  if (!flushRequested_.exchange(false)) return false;
  {
    std::lock_guard guard(Lock());
    ResetTransmitRing();
  }
  {
    std::lock_guard guard(deviceLock_);
    device_.PurgeOutput();
  }
  flushDone_.Set();
  return true;
}

void TQkWin32Dispatcher::OutputThread() {
  bool blocked = false;  // the device took nothing: wait until it takes more
  while (!KillThreads) {
    // The device is polled for room to write only while blocked; otherwise its slot is -1 and poll
    // ignores it.
    pollfd fds[2] = {{outputWake_.Descriptor(), POLLIN, 0},
                     {blocked ? device_.Descriptor() : -1, POLLOUT, 0}};
    int n = ::poll(fds, 2, kIdlePollMs);
    // A failed poll is reported and followed by a pause, so a lasting failure does not spin the
    // thread.
    if (n < 0 && errno != EINTR) {
      Report(ecDeviceWrite, std::string("waiting to write failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(kTick);
      continue;
    }
    if (fds[0].revents != 0) outputWake_.Clear();
    if (KillThreads) break;
    // A pending flush is handled before any write so that bytes meant to be discarded are not
    // sent.
    if (HandleFlushRequest()) {
      blocked = false;
      continue;
    }
    // A write the device has not taken yet is waited for, never issued
    // again: what was taken has already left the ring.
    if (blocked && fds[1].revents == 0) continue;
    blocked = false;
    WriteBuffer(blocked);
  }
  // A flush requested while the thread was ending is still carried out, which releases
  // PurgeQueue's wait.
  HandleFlushRequest();
}

void TQkWin32Dispatcher::WriteBuffer(bool& blocked) {
  // Writing stops as soon as a flush is requested, leaving the ring to HandleFlushRequest.
  while (!KillThreads && !flushRequested_) {
    std::string_view chunk = TakeTransmitChunk();
    if (chunk.empty()) return;
    ssize_t put;
    int failure = 0;
    {
      std::lock_guard guard(deviceLock_);
      put = device_.Write(chunk.data(), chunk.size());
      if (put < 0) failure = device_.LastErrno();
    }
    if (put > 0) {
      // Only the bytes taken leave the ring: if 40 of a 100-byte chunk are written, the tail moves
      // by 40 and the next chunk starts with the remaining 60.
      AdvanceTransmitTail(static_cast<std::size_t>(put));
      continue;
    }
    if (put == 0) {
      // The device took nothing, so the output thread waits for it to accept more rather than
      // retrying at once.
      blocked = true;
      return;
    }
    // The chunk cannot be written: drop it, keep the error for the sender
    // and say so.
    AdvanceTransmitTail(chunk.size());
    lastSystemError_ = pf::SerialErrorFromErrno(failure);
    Report(ecDeviceWrite, "write failed (" + std::string(std::strerror(failure)) + "), " +
                              std::to_string(chunk.size()) + " bytes dropped");
  }
}

}  // namespace qp::comm
