// TQkBaseDispatcher: the heart of an open serial port.  It owns the receive
// buffer (8192 bytes) and the transmit ring, keeps the line settings and
// the modem-line state, matches the incoming stream against triggers and
// delivers trigger events to the registered handlers, and records the
// character trace and the dispatch log.  It reaches the device only through
// the virtual device operations; TQkSerialDispatcher implements them on a
// termios device and runs the three port threads that drive the algorithms
// here (reading into the buffer, checking triggers, delivering events).
//
// One recursive lock guards buffers, pointers, trigger lists, trace and
// log.  Handlers are called with it released, so they may call back in
// (GetChar, PutBlock, trigger changes); handlers removed during a delivery
// are only marked and dropped after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/core/TickTimer.h"
#include "comm/serial/DataTrigger.h"
#include "comm/serial/DispatchTrace.h"

namespace qp::comm {

class TQkBaseComponent;

inline constexpr std::size_t kReceiveBufferSize = 8192;
// Room that a full receive buffer must have again before it is read into
// (sooner on the next tick).
inline constexpr std::size_t kResumeSpace = 2048;
inline constexpr std::uint32_t kHandlerSendTimeoutMs = 3000;

// Trigger messages; parameter 2 carries the dispatcher's Handle in its
// high 16 bits.
inline constexpr std::uint32_t APW_TRIGGERAVAIL = 0x7E01;
inline constexpr std::uint32_t APW_TRIGGERDATA = 0x7E02;
inline constexpr std::uint32_t APW_TRIGGERTIMER = 0x7E03;
inline constexpr std::uint32_t APW_TRIGGERSTATUS = 0x7E04;

// Line-error flags accumulated in LastError.
enum : std::uint32_t {
  kLineRxOverflow = 1,
  kLineOverrun = 2,
  kLineParity = 4,
  kLineFraming = 8,
  kLineBreak = 16,
};

// Bits of the modem-status shadow.
enum : std::uint8_t {
  kMsrDeltaCts = 0x01,
  kMsrDeltaDsr = 0x02,
  kMsrRingEnded = 0x04,
  kMsrDeltaDcd = 0x08,
  kMsrCts = 0x10,
  kMsrDsr = 0x20,
  kMsrRi = 0x40,
  kMsrDcd = 0x80,
};

// Status trigger kinds (also the low three bits of their handles).
enum : std::uint32_t {
  kStatusNone = 0,
  kStatusModem = 1,
  kStatusLine = 2,
  kStatusOutFree = 3,
  kStatusOutUsed = 4,
  kStatusOutSent = 5,
};

// Option bits of SetHWFlow and SetSWFlow.
enum : std::uint32_t {
  kHWFlowUseDTR = 1,
  kHWFlowUseRTS = 2,
  kHWFlowRequireDSR = 4,
  kHWFlowRequireCTS = 8,
  kSWFlowTransmit = 1,
  kSWFlowReceive = 2,
};

// Parity codes of SetLine (5 keeps the current one).
enum : std::uint32_t { kParityNone = 0, kParityOdd, kParityEven, kParityMark, kParitySpace };

struct TLineStatus {
  std::uint32_t Flags = 0;
  std::uint32_t InQueue = 0;
  std::uint32_t OutQueue = 0;
};

enum class TDtrControl { Disable, Enable, Handshake };
enum class TRtsControl { Disable, Enable, Handshake, Toggle };

// The line settings of the device (the original's device-control block).
struct TLineSettings {
  std::uint32_t BaudRate = 19200;
  std::uint8_t ByteSize = 8;
  std::uint8_t Parity = kParityNone;
  std::uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  bool OutxCtsFlow = false;
  bool OutxDsrFlow = false;
  TDtrControl DtrControl = TDtrControl::Enable;
  TRtsControl RtsControl = TRtsControl::Enable;
  bool OutX = false;  // transmit XON/XOFF
  bool InX = false;   // receive XON/XOFF
  std::uint32_t XonLim = 0;
  std::uint32_t XoffLim = 0;
  char XonChar = 17;
  char XoffChar = 19;
  bool operator==(const TLineSettings&) const = default;
};

struct TTimerTrigger {
  std::int32_t Handle = 0;
  TTickTimer Timer;
  std::int64_t Ticks = 0;
  std::int32_t Reserved = -1;
  bool Active = false;
};

struct TStatusTrigger {
  std::int32_t Handle = 0;
  std::uint32_t Kind = kStatusNone;
  std::uint16_t Value = 0;
  bool Active = false;
  bool Fired = false;
};

struct TSavedTriggers {
  std::uint32_t AvailLength = 0;
  std::vector<TTimerTrigger> Timers;
  std::vector<TDataTrigger> Data;
  std::vector<TStatusTrigger> Status;
};

// The baud rate a setting stands for: codes 0xFF10 to 0xFF27 of the older
// interface and 0xFEFF are read through their table; others are rates.
std::uint32_t ActualBaudRate(std::uint32_t baud);

// A procedure handler: message, parameter 1, parameter 2.
using TProcHandler = std::function<void(std::uint32_t, std::uintptr_t, std::intptr_t)>;

class TQkBaseDispatcher {
 public:
  explicit TQkBaseDispatcher(TQkBaseComponent* owner);
  virtual ~TQkBaseDispatcher();
  TQkBaseDispatcher(const TQkBaseDispatcher&) = delete;
  TQkBaseDispatcher& operator=(const TQkBaseDispatcher&) = delete;

  TQkBaseComponent* Owner() const { return owner_; }
  std::int32_t Handle() const { return handle_; }

  // --- life -----------------------------------------------------------------
  int OpenPort(const std::string& deviceName, std::uint32_t baud, std::uint32_t parity,
               std::uint32_t dataBits, std::uint32_t stopBits, std::uint32_t inSize,
               std::uint32_t outSize);
  int ClosePort();
  bool IsOpen() const { return deviceOpen_; }

  // --- line -----------------------------------------------------------------
  int SetLine(std::uint32_t baud, std::uint32_t parity, std::uint32_t dataBits,
              std::uint32_t stopBits);
  void GetLine(std::uint32_t& baud, std::uint32_t& parity, std::uint32_t& dataBits,
               std::uint32_t& stopBits);
  int ReapplyLine() { return SetLine(0, 5, 9, 3); }
  int SetDTR(bool on);
  int SetRTS(bool on);
  int SetModemLines(bool dtr, bool rts);
  int SetHWFlow(std::uint32_t bufferFull, std::uint32_t bufferResume, std::uint32_t options);
  int HWFlowOff();
  int SetSWFlow(std::uint32_t bufferFull, std::uint32_t bufferResume, std::uint32_t options);
  int SWFlowOff();
  int SetFlowChars(char xon, char xoff);
  int SetRS485(bool on);
  TLineSettings LineSettings();

  // --- status ---------------------------------------------------------------
  std::uint8_t GetModemStatus(std::uint8_t clearMask = 0x0F);
  bool CarrierDetected();
  int GetLineError();
  bool CheckLineBreak();
  // The last failure of the device side (a failed write, a device gone
  // away, a wait that failed): 0 when none; reading it clears it.
  int TakeDeviceError();
  bool DeviceVanished() const { return vanished_.load(); }

  // --- data -----------------------------------------------------------------
  bool CharReady();
  int PeekChar(char& c, std::uint32_t count);
  int GetChar(char& c);
  int PutChar(char c) { return PutBlock(&c, 1); }
  int PutString(std::string_view s) { return PutBlock(s.data(), s.size()); }
  int PutBlock(const void* buffer, std::size_t length);
  std::uint32_t InBuffUsed();
  std::uint32_t OutBuffUsed();
  std::uint32_t OutBuffFree();
  int FlushInBuffer();
  int FlushOutBuffer();

  // --- triggers -------------------------------------------------------------
  int SetAvailLength(std::uint32_t count);
  int AddTimerTrigger();
  int AddDataTrigger(const void* data, std::size_t length, bool ignoreCase);
  int AddDataTriggerString(std::string_view s, bool ignoreCase) {
    return AddDataTrigger(s.data(), s.size(), ignoreCase);
  }
  int AddStatusTrigger(std::uint32_t kind);
  int SetTimerTrigger(std::int32_t handle, std::int64_t ticks, bool activate);
  int SetStatusTrigger(std::int32_t handle, std::uint32_t value, bool activate);
  int RemoveTrigger(std::int32_t handle);
  void SaveTriggers(TSavedTriggers& saved);
  void RestoreTriggers(const TSavedTriggers& saved);
  int RegisterWindowHandler(std::uint32_t window);
  int DeregisterWindowHandler(std::uint32_t window);
  // Returns a token for DeregisterProcHandler.
  int RegisterProcHandler(TProcHandler proc);
  int DeregisterProcHandler(int token);

  // --- tracing and the dispatch log ----------------------------------------
  int InitTracing(std::int64_t entries);
  int ClearTracing();
  int AbortTracing();
  int StartTracing();
  int StopTracing();
  int DumpTrace(const std::filesystem::path& file, bool inHex);
  int AppendTrace(const std::filesystem::path& file, bool inHex);
  int InitLogging(std::int64_t size);
  int ClearLogging();
  int AbortLogging();
  int StartLogging();
  int StopLogging();
  int DumpLog(const std::filesystem::path& file, bool inHex);
  int AppendLog(const std::filesystem::path& file, bool inHex);

  // --- other ----------------------------------------------------------------
  int SetUserData(int index, std::intptr_t value);
  int GetUserData(int index, std::intptr_t& value);
  void SetOption(std::uint32_t bits);
  void ClearOption(std::uint32_t bits);
  std::uint32_t Options();
  // Holds trigger delivery back (busy) or lets it go; previous is the hold
  // as it was.  The hold is kept apart from a delivery under way on the
  // dispatch thread, so that a holder on another thread never takes that
  // delivery's flag for its own and restores it after the delivery ended.
  void SetDispatchBusy(bool busy, bool& previous);
  // Whether a delivery runs or is held back.
  bool Dispatching();
  bool CloseRequested();

  // --- what the port threads drive -------------------------------------------
  // Reads what the device holds into the receive buffer; true when the
  // buffer took something or was already full.
  bool ReadIntoBuffer();
  bool CheckDataTriggers();
  bool CheckStatusTriggers();
  bool CheckTimerTriggers();
  void ClearStatusFired();
  // Refreshes the modem-status shadow from the device's lines.
  void UpdateModemStatus(std::uint8_t lines);
  // Adds line-error flags found by the device.
  void AddLineErrors(std::uint32_t flags);
  // Whether receiving is held (buffer full or the buffer-full mark reached
  // under handshake), so that the device should not be read for now.
  bool ReceiveHeld();
  // Called on every tick: a full buffer that a reader has started to empty
  // is read into again, however little room there is.
  void ResumeIfStalled();
  bool DispatchEvent(std::uint32_t message, std::uintptr_t param1, std::uint32_t data);
  // For a handler that waits for more input: the dispatch thread reads the
  // device, and while it runs the handler nothing else does, so there the
  // waiting bytes are read into the receive buffer here.  On any other
  // thread the dispatch thread goes on reading them by itself.
  void ReadWhileHandling();

 protected:
  // --- the device operations -------------------------------------------------
  virtual int EscapeFunction(int code) = 0;  // 3/4 set/clear RTS, 5/6 set/clear DTR
  virtual int PurgeQueue(int which) = 0;     // 0 transmit side, 1 receive side
  virtual std::uint32_t ClearError(TLineStatus& status) = 0;
  virtual int NotifyHook(int code) { return 0; }
  virtual int GetLineState(TLineSettings& settings) = 0;
  virtual int ReadDevice(char* buffer, std::size_t size) = 0;
  virtual int SetLineState(const TLineSettings& settings) = 0;
  // Hands a block to the device side; called with the lock held after
  // PutBlock has made sure that the block fits the transmit ring.
  virtual int WriteDevice(const char* buffer, std::size_t size) = 0;
  virtual bool SetupQueues(std::uint32_t inSize, std::uint32_t outSize) = 0;
  // Stops the threads when they run and frees the buffers.
  virtual void ReleaseResources();
  virtual void StartDispatcher() = 0;
  virtual void StopDispatcher() = 0;
  // The device handle (>= 0), or -1 (the system error in LastSystemError)
  // or -8.
  virtual int OpenDevice(const std::string& name, std::uint32_t inSize, std::uint32_t outSize) = 0;
  virtual int CloseDevice() = 0;
  virtual int PollHook() { return 0; }
  // Waits until a close that was finishing after a delivery has ended, so
  // that a new open never races with it.
  virtual void AwaitPreviousClose() {}
  // Whether the calling thread is the one that reads the device into the
  // receive buffer and delivers the trigger events.
  virtual bool OnDispatchThread() const { return false; }
  virtual std::uint32_t LastSystemError() = 0;
  // Told when receive space frees up after receiving was held, or more
  // bytes wait in the device than fitted (so they are read again).
  virtual void ReceiveSpaceFreed() {}
  // Sends one flow-control character at once, ahead of the transmit ring.
  virtual void SendImmediate(char c) {}

  // Copies a block into the transmit ring at OutHead (lock held).
  void CopyToTransmitRing(const char* buffer, std::size_t length);
  // Under the lock: the transmit chunk to write next, made contiguous (a
  // block that wraps the ring is moved to its start first).
  std::string_view TakeTransmitChunk();
  // Under the lock: drops written bytes from the ring.
  void AdvanceTransmitTail(std::size_t count);
  bool TransmitPending();
  void ResetTransmitRing();
  void SetDeviceError(int code);
  // The device's other side went away: reads end, the carrier counts as
  // lost (its change bit is set) and the failure is kept for the owner.
  void NoteDeviceLost();
  // Frees the receive and transmit buffers (the threads have ended).
  void ReleaseBuffers();
  // Run by the dispatch thread as it ends: when a close was asked for
  // during a delivery, frees the buffers; true then.
  bool FinishDeferredClose();
  void LogEntry(std::uint8_t kind, std::uint8_t subKind, std::uint32_t value,
                std::string_view data = {});

  std::recursive_mutex& Lock() { return lock_; }
  std::atomic<bool> KillThreads{false};
  std::atomic<bool> Running{false};

 private:
  int FailOpen(int code);
  void ResetAfterOpen(std::uint32_t inSize, std::uint32_t outSize);
  int ApplyLineSettings();
  std::uint32_t ReceiveUsed() const;
  void UpdateReceiveFlow();
  void AfterConsume();
  void ResumeReceiving();
  void ConsumeReceived(std::uint32_t count);
  int NewTriggerHandle();
  bool HandleInUse(std::int32_t handle) const;
  void DeliverToHandlers(std::uint32_t message, std::uintptr_t param1, std::intptr_t param2,
                         bool& aborted);
  void DropDeletedHandlers();
  // A delivery runs or is held back (the lock is held).
  bool BusyLocked() const { return dispatching_ || heldBusy_; }
  // Whether the calling thread runs the handler being delivered to now
  // (the lock is held): only its reads peek into the delivery's bytes.
  bool OnHandlerThread() const;
  std::uint32_t MillisecondsSinceOpen() const;
  // Runs f with the lock held and returns its result.
  template <typename F>
  int Locked(F&& f) {
    std::lock_guard guard(lock_);
    return f();
  }

  struct WindowHandler {
    std::uint32_t Window = 0;
    bool Deleted = false;
  };
  struct ProcHandler {
    int Token = 0;
    TProcHandler Proc;
    bool Deleted = false;
  };

  TQkBaseComponent* owner_;
  std::int32_t handle_;
  std::recursive_mutex lock_;
  std::atomic<bool> deviceOpen_{false};
  int deviceError_ = 0;
  std::atomic<bool> vanished_{false};

  // line state
  std::uint32_t lastError_ = 0;
  std::uint32_t inSize_ = 0;
  std::uint32_t outSize_ = 0;
  std::uint8_t modemStatus_ = 0;
  TLineStatus lineStatus_;
  TLineSettings line_;
  bool dtrState_ = true;
  bool rtsState_ = true;
  bool rs485Mode_ = false;
  std::uint32_t options_ = 0;
  std::intptr_t userData_[3] = {0, 0, 0};

  // receive buffer
  std::vector<char> receive_;
  std::uint32_t bufHead_ = 0;
  std::uint32_t bufTail_ = 0;
  bool bufFull_ = false;
  std::uint32_t dataScanPos_ = 0;
  std::uint32_t unscanned_ = 0;
  bool scanPosMatched_ = false;
  std::uint32_t lastAvailPos_ = 0;
  bool peekMode_ = false;
  std::uint32_t peekCount_ = 0;
  std::uint32_t maxPeek_ = 0;
  std::uint32_t peekTraced_ = 0;  // bytes of this delivery already traced
  // The thread that delivers the event now, which calls the procedures,
  // and the thread of the window being sent it (0 for none).
  std::thread::id deliveringThread_;
  std::uint32_t handlerWindowThread_ = 0;
  bool morePending_ = false;
  bool awaitingSpace_ = false;  // full: reading waits for room
  bool flowHeld_ = false;

  // transmit ring
  std::vector<char> transmit_;
  std::uint32_t outHead_ = 0;
  std::uint32_t outTail_ = 0;
  bool outFull_ = false;
  bool outSent_ = false;

  // triggers and handlers
  std::vector<WindowHandler> windowHandlers_;
  std::vector<ProcHandler> procHandlers_;
  std::vector<TTimerTrigger> timerTriggers_;
  std::vector<TDataTrigger> dataTriggers_;
  std::vector<TStatusTrigger> statusTriggers_;
  std::uint32_t availLength_ = 0;
  std::int32_t nextHandle_ = 1;
  int nextToken_ = 1;
  bool statusFired_ = false;

  // dispatch state
  bool dispatching_ = false;  // a delivery runs on the dispatch thread
  bool heldBusy_ = false;     // SetDispatchBusy holds delivery back
  bool handlersDeleted_ = false;
  bool closeRequested_ = false;

  TTraceRecorder trace_;
  TDispatchLog log_;
  std::int64_t openedAtMs_ = 0;
};

}  // namespace qp::comm
