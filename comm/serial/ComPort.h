// TQkComPort: the serial port component.  Its properties hold the port
// number and line settings, flow control, tracing and logging; setting
// Open creates the dispatcher and opens the device; a hidden window of the
// class "qkComWindow" turns the dispatcher's trigger messages into the
// component's events on the thread that opened the port (which must run a
// message loop); other components attach to it and are told when it opens
// and closes.
//
// Port n is the device that the machine root's port map names for COM<n>
// (platform/SerialDevice.h).  The trace and log files go to the machine
// root's "trace" folder.  Failures are raised as the exceptions of the
// result codes (CheckErrorCode), except while a stored form is loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/QkBaseComponent.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

enum class TDeviceLayer { dlWin16, dlFossil, dlWin32, dlWinsock };
enum class TParity { pNone, pOdd, pEven, pMark, pSpace };
enum class TSWFlowOptions { swfNone, swfReceive, swfTransmit, swfBoth };
enum class TTraceLogState { tlOff, tlOn, tlDump, tlAppend, tlClear, tlPause };
enum class TTapiMode { tmNone, tmAuto, tmOn, tmOff };

// THWFlowOptionSet: a set of these bits.
using THWFlowOptionSet = std::uint8_t;
inline constexpr THWFlowOptionSet hwfUseDTR = 1;
inline constexpr THWFlowOptionSet hwfUseRTS = 2;
inline constexpr THWFlowOptionSet hwfRequireDSR = 4;
inline constexpr THWFlowOptionSet hwfRequireCTS = 8;

// Messages of the hidden window and to attached user windows.
inline constexpr std::uint32_t APW_CLOSEPENDING = 0x7E0A;
inline constexpr std::uint32_t APW_PORTOPEN = 0x7E08;
inline constexpr std::uint32_t APW_PORTCLOSE = 0x7E09;
inline constexpr const char* kComWindowClass = "qkComWindow";

inline constexpr std::int64_t kMaxTraceSize = 4000000;
inline constexpr std::int64_t kMaxLogSize = 16000000;

class TQkCustomComPort;

using TTriggerEvent = std::function<void(TQkCustomComPort&, std::uint16_t msg,
                                         std::uint16_t triggerHandle, std::uint16_t data)>;
using TTriggerAvailEvent = std::function<void(TQkCustomComPort&, std::uint16_t count)>;
using TTriggerHandleEvent = std::function<void(TQkCustomComPort&, std::uint16_t triggerHandle)>;
using TTriggerLineErrorEvent =
    std::function<void(TQkCustomComPort&, std::uint16_t error, bool lineBreak)>;
using TNotifyEvent = std::function<void(TQkCustomComPort&)>;
using TWaitCharEvent = std::function<void(TQkCustomComPort&, char c)>;
// A user told about opening (true) and closing (false).
using TPortUserMethod = std::function<void(TQkCustomComPort&, bool opening)>;
using TPortHook = std::function<void(TQkCustomComPort&)>;
using TDispatcherFactory = std::function<std::unique_ptr<TQkBaseDispatcher>(TQkCustomComPort&)>;

class TQkCustomComPort : public TQkBaseComponent {
 public:
  TQkCustomComPort();
  // Tells the components that asked (and its owner's) that it goes away
  // while it is still whole and open, then closes the port when open;
  // never throws (a failure is logged).
  ~TQkCustomComPort() override;

  // --- properties ---------------------------------------------------------
  TDeviceLayer DeviceLayer() const { return deviceLayer_; }
  void SetDeviceLayer(TDeviceLayer value);
  std::uint16_t ComNumber() const { return comNumber_; }
  void SetComNumber(std::uint16_t value);
  std::uint32_t Baud() const { return baud_; }
  void SetBaud(std::uint32_t value);
  bool PromptForPort() const { return promptForPort_; }
  void SetPromptForPort(bool value) { promptForPort_ = value; }
  TParity Parity() const { return parity_; }
  void SetParity(TParity value);
  std::uint16_t DataBits() const { return dataBits_; }
  void SetDataBits(std::uint16_t value);
  std::uint16_t StopBits() const { return stopBits_; }
  void SetStopBits(std::uint16_t value);
  std::uint16_t InSize() const { return inSize_; }
  void SetInSize(std::uint16_t value) { inSize_ = value; }
  std::uint16_t OutSize() const { return outSize_; }
  void SetOutSize(std::uint16_t value) { outSize_ = value; }
  bool AutoOpen() const { return autoOpen_; }
  void SetAutoOpen(bool value) { autoOpen_ = value; }
  bool Open() const { return open_; }
  void SetOpen(bool value);
  bool DTR() const { return dtr_; }
  void SetDTR(bool value);
  bool RTS() const { return rts_; }
  void SetRTS(bool value);
  THWFlowOptionSet HWFlowOptions() const { return hwFlowOptions_; }
  void SetHWFlowOptions(THWFlowOptionSet value);
  TSWFlowOptions SWFlowOptions() const { return swFlowOptions_; }
  void SetSWFlowOptions(TSWFlowOptions value);
  char XOnChar() const { return xonChar_; }
  void SetXOnChar(char value);
  char XOffChar() const { return xoffChar_; }
  void SetXOffChar(char value);
  std::uint16_t BufferFull() const { return bufferFull_; }
  void SetBufferFull(std::uint16_t value);
  std::uint16_t BufferResume() const { return bufferResume_; }
  void SetBufferResume(std::uint16_t value);
  TTraceLogState Tracing() const { return tracing_; }
  void SetTracing(TTraceLogState value);
  std::int64_t TraceSize() const { return traceSize_; }
  void SetTraceSize(std::int64_t value);
  const std::string& TraceName() const { return traceName_; }
  void SetTraceName(const std::string& value) { traceName_ = value.substr(0, 255); }
  bool TraceHex() const { return traceHex_; }
  void SetTraceHex(bool value) { traceHex_ = value; }
  TTraceLogState Logging() const { return logging_; }
  void SetLogging(TTraceLogState value);
  std::int64_t LogSize() const { return logSize_; }
  void SetLogSize(std::int64_t value);
  const std::string& LogName() const { return logName_; }
  void SetLogName(const std::string& value) { logName_ = value.substr(0, 255); }
  bool LogHex() const { return logHex_; }
  void SetLogHex(bool value) { logHex_ = value; }
  bool UseMSRShadow() const { return true; }
  void SetUseMSRShadow(bool) {}
  bool UseEventWord() const { return useEventWord_; }
  void SetUseEventWord(bool value);
  std::uint16_t CommNotificationLevel() const { return commNotificationLevel_; }
  void SetCommNotificationLevel(std::uint16_t value) { commNotificationLevel_ = value; }
  TTapiMode TapiMode() const { return tapiMode_; }
  void SetTapiMode(TTapiMode value) { tapiMode_ = value; }
  bool RS485Mode() const { return rs485Mode_; }
  void SetRS485Mode(bool value);

  // Where the trace and log files are written.
  std::filesystem::path TraceFilePath() const;
  std::filesystem::path LogFilePath() const;

  // --- events ---------------------------------------------------------------
  TTriggerEvent OnTrigger;
  TTriggerAvailEvent OnTriggerAvail;
  TTriggerHandleEvent OnTriggerData;
  TTriggerHandleEvent OnTriggerStatus;
  TTriggerHandleEvent OnTriggerTimer;
  TTriggerLineErrorEvent OnTriggerLineError;
  TNotifyEvent OnTriggerModemStatus;
  TNotifyEvent OnTriggerOutbuffFree;
  TNotifyEvent OnTriggerOutbuffUsed;
  TNotifyEvent OnTriggerOutSent;
  TWaitCharEvent OnWaitChar;

  // --- operations -------------------------------------------------------------
  // The dispatcher, opening the port first when it is closed and AutoOpen
  // is set; null when there is still none.
  TQkBaseDispatcher* ValidDispatcher();
  // The same, raising ECommNotOpen when there is still no dispatcher.
  TQkBaseDispatcher& CheckDispatcher();
  int RegisterUser(TPortUserMethod method);
  void DeregisterUser(int token);
  void RegisterUserWindow(std::uint32_t window);
  void DeregisterUserWindow(std::uint32_t window);
  void SetPortOpenHook(TPortHook hook) { portOpenHook_ = std::move(hook); }
  void SetPortCloseHook(TPortHook hook) { portCloseHook_ = std::move(hook); }
  void SetDispatcherFactory(TDispatcherFactory factory) { factory_ = std::move(factory); }
  std::uint16_t LineError();
  bool LineBreak();
  // After the stored form was read: opens the port when Open was set.
  void Loaded();
  // Copies another port's settings, users, triggers, events and hooks;
  // Open becomes False.
  void Assign(const TQkCustomComPort& source);
  // How many dispatchers wait to be freed after a close during an event.
  std::size_t PendingFrees() const { return retiring_.size(); }

  // Handles a message of the hidden window (called by its procedure with
  // the port-list lock held).
  void HandleWindowMessage(std::uint32_t window, std::uint32_t msg, std::uintptr_t param1,
                           std::intptr_t param2, TQkBaseDispatcher& dispatcher);

 protected:
  virtual void TriggerEvent(std::uint16_t msg, std::uint16_t triggerHandle, std::uint16_t data);
  virtual void TriggerAvail(std::uint16_t count);
  virtual void TriggerData(std::uint16_t triggerHandle);
  virtual void TriggerStatus(std::uint16_t triggerHandle);
  virtual void TriggerTimer(std::uint16_t triggerHandle);
  virtual void TriggerLineError(std::uint16_t error, bool lineBreak);
  virtual void TriggerModemStatus();
  virtual void TriggerOutbuffFree();
  virtual void TriggerOutbuffUsed();
  virtual void TriggerOutSent();
  virtual void TriggerWaitChar(char c);
  virtual void ClosePort();

 private:
  struct User {
    int Token = 0;
    TPortUserMethod Method;
    std::uint32_t Window = 0;
  };
  struct Retiring {
    std::unique_ptr<TQkBaseDispatcher> Dispatcher;
    std::uint32_t Window = 0;
  };

  void InitPort();
  void InitPortDirect();
  std::unique_ptr<TQkBaseDispatcher> CreateDispatcher();
  void OpenDispatcherPort();
  void ApplySettings(bool withRS485);
  void DiscardDispatcher();
  void DoPortOpen();
  void DoPortClose();
  void ApplyHWFlow();
  void ApplySWFlow();
  void DefaultThresholds();
  int ApplyRecorder(bool trace, TTraceLogState value);
  void Check(int code) const;
  void FreeRetired(std::int32_t handle);
  bool Live() const { return dispatcher_ != nullptr; }

  TDeviceLayer deviceLayer_ = TDeviceLayer::dlWin32;
  std::uint16_t comNumber_ = 0;
  std::uint32_t baud_ = 19200;
  bool promptForPort_ = true;
  TParity parity_ = TParity::pNone;
  std::uint16_t dataBits_ = 8;
  std::uint16_t stopBits_ = 1;
  std::uint16_t inSize_ = 4096;
  std::uint16_t outSize_ = 4096;
  bool autoOpen_ = true;
  bool open_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  THWFlowOptionSet hwFlowOptions_ = 0;
  TSWFlowOptions swFlowOptions_ = TSWFlowOptions::swfNone;
  char xonChar_ = 17;
  char xoffChar_ = 19;
  std::uint16_t bufferFull_ = 0;
  std::uint16_t bufferResume_ = 0;
  TTraceLogState tracing_ = TTraceLogState::tlOff;
  std::int64_t traceSize_ = 10000;
  std::string traceName_ = "QKPORT.TRC";
  bool traceHex_ = true;
  TTraceLogState logging_ = TTraceLogState::tlOff;
  std::int64_t logSize_ = 10000;
  std::string logName_ = "QKPORT.LOG";
  bool logHex_ = true;
  bool useEventWord_ = true;
  std::uint16_t commNotificationLevel_ = 10;
  TTapiMode tapiMode_ = TTapiMode::tmAuto;
  bool rs485Mode_ = false;

  std::unique_ptr<TQkBaseDispatcher> dispatcher_;
  std::uint32_t window_ = 0;
  std::vector<Retiring> retiring_;
  std::vector<User> users_;
  int nextUserToken_ = 1;
  std::uint16_t availLength_ = 1;
  TPortHook portOpenHook_;
  TPortHook portCloseHook_;
  TDispatcherFactory factory_;
  TSavedTriggers savedTriggers_;
  bool restoreTriggers_ = false;
  bool opened_ = false;
  bool openAtLoad_ = false;
};

// The published component; all of its behaviour is the custom port's.
class TQkComPort : public TQkCustomComPort {};

}  // namespace qp::comm
