// The modem component: holds a modem's commands, responses, tags and
// timings and, once activated on a serial port component, drives the modem
// through a modem engine on the port's dispatcher.  Each engine message
// reaches a virtual method of the same meaning, which calls the published
// event when one is assigned, and then OnModemEvent with its status code.
//
// The engine reports on the port's dispatch thread, so the virtual methods
// and events run there.  Changing a command or response while a call is in
// progress raises EModemBusy and keeps the old value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/core/QkBaseComponent.h"
#include "comm/modem/ModemDatabase.h"
#include "comm/modem/ModemEngine.h"

namespace qp::comm {

class TQkCustomComPort;

// Five tags that may follow "CONNECT", String1 to String5 (index 1 to 5).
class TTagSet {
 public:
  const std::string& String(int index) const { return tags_.at(index - 1); }
  void SetString(int index, const std::string& value) {
    tags_.at(index - 1) = value.substr(0, kTagStringLength);
  }
  const TTagList& Tags() const { return tags_; }

 private:
  TTagList tags_;
};

// The status codes of OnModemEvent and OnCommandProcessed.
enum TModemStatus : int {
  mstOk, mstConnect, mstBusy, mstVoice, mstNoCarrier, mstNoDialTone, mstError, mstGotLineSpeed,
  mstGotErrCorrection, mstGotDataCompression, mstCmdTimedOut, mstDialTimedOut,
  mstAnswerTimedOut, mstDialCount, mstAnswerCount, mstModemRing, mstModemIsConnected,
  mstConnectFailed, mstCommandProcessed
};

class TQkCustomModem;
using TModemNotifyEvent = std::function<void(TQkCustomModem& sender)>;
using TModemValueEvent = std::function<void(TQkCustomModem& sender, std::int32_t value)>;
using TModemStatusEvent = std::function<void(TQkCustomModem& sender, TModemStatus status)>;
using TModemEventEvent =
    std::function<void(TQkCustomModem& sender, TModemStatus status, std::int32_t data)>;

class TQkCustomModem : public TQkBaseComponent {
 public:
  TQkCustomModem();
  ~TQkCustomModem() override;

  // The port the modem is on; a change deactivates and restores the state.
  // The port is watched: when it goes away the modem is deactivated on it
  // and the port unset.
  TQkCustomComPort* ComPort() const { return comPort_; }
  void SetComPort(TQkCustomComPort* port);
  void Notification(TQkBaseComponent& component, TOperation operation) override;

  const std::string& InitCmd() const { return record_.InitCmd; }
  const std::string& DialCmd() const { return record_.DialCmd; }
  const std::string& DialTerm() const { return record_.DialTerm; }
  const std::string& DialCancel() const { return record_.DialCancel; }
  const std::string& HangupCmd() const { return record_.HangupCmd; }
  const std::string& ConfigCmd() const { return record_.ConfigCmd; }
  const std::string& AnswerCmd() const { return record_.AnswerCmd; }
  const std::string& OkMsg() const { return record_.OkMsg; }
  const std::string& ConnectMsg() const { return record_.ConnectMsg; }
  const std::string& BusyMsg() const { return record_.BusyMsg; }
  const std::string& VoiceMsg() const { return record_.VoiceMsg; }
  const std::string& NoCarrierMsg() const { return record_.NoCarrierMsg; }
  const std::string& NoDialToneMsg() const { return record_.NoDialToneMsg; }
  const std::string& ErrorMsg() const { return record_.ErrorMsg; }
  const std::string& RingMsg() const { return record_.RingMsg; }
  void SetInitCmd(const std::string& v) { SetCommand(mcInit, v); }
  void SetDialCmd(const std::string& v) { SetCommand(mcDial, v); }
  void SetDialTerm(const std::string& v) { SetCommand(mcDialTerm, v); }
  void SetDialCancel(const std::string& v) { SetCommand(mcDialCancel, v); }
  void SetHangupCmd(const std::string& v) { SetCommand(mcHangup, v); }
  void SetConfigCmd(const std::string& v) { SetCommand(mcConfig, v); }
  void SetAnswerCmd(const std::string& v) { SetCommand(mcAnswer, v); }
  void SetOkMsg(const std::string& v) { SetResponse(mrOk, v); }
  void SetConnectMsg(const std::string& v) { SetResponse(mrConnect, v); }
  void SetBusyMsg(const std::string& v) { SetResponse(mrBusy, v); }
  void SetVoiceMsg(const std::string& v) { SetResponse(mrVoice, v); }
  void SetNoCarrierMsg(const std::string& v) { SetResponse(mrNoCarrier, v); }
  void SetNoDialToneMsg(const std::string& v) { SetResponse(mrNoDialTone, v); }
  void SetErrorMsg(const std::string& v) { SetResponse(mrError, v); }
  void SetRingMsg(const std::string& v) { SetResponse(mrRing, v); }

  const TTagSet& DataCompressionTags() const { return compressionTags_; }
  const TTagSet& ErrorCorrectionTags() const { return errorCorrectionTags_; }
  void SetDataCompressionTags(const TTagSet& tags);
  void SetErrorCorrectionTags(const TTagSet& tags);

  bool LockDTE() const { return record_.LockDTE; }
  void SetLockDTE(bool value);
  const ModemTimings& Timings() const { return timings_; }
  void SetDialTimeout(std::uint32_t v) { SetTiming(&ModemTimings::DialTimeout, v); }
  void SetAnswerTimeout(std::uint32_t v) { SetTiming(&ModemTimings::AnswerTimeout, v); }
  void SetDelayFactor(std::uint32_t v) { SetTiming(&ModemTimings::DelayFactor, v); }
  void SetCmdTimeout(std::uint32_t v) { SetTiming(&ModemTimings::CmdTimeout, v); }
  void SetDTRDropHold(std::uint32_t v) { SetTiming(&ModemTimings::DTRDropHold, v); }
  void SetCharDelay(std::uint32_t v) { SetTiming(&ModemTimings::CharDelay, v); }
  void SetTildeDelay(std::uint32_t v) { SetTiming(&ModemTimings::TildeDelay, v); }
  void SetRingWaitTimeout(std::uint32_t v) { SetTiming(&ModemTimings::RingWaitTimeout, v); }

  // The embedded modem record (name, tags and default baud included).
  const TModemRecord& ModemRecord() const { return record_; }
  // Takes every command, response and switch of a modem database record.
  void ApplyModemRecord(const TModemRecord& record);

  bool ModemActive() const { return engine_ != nullptr; }
  void SetModemActive(bool active);

  // Sending the initialisation or configuration command, dialing,
  // answering, answering after a number of rings, hanging up (each raises
  // the engine's error when the modem is not active or busy).
  void Initialize() { SendCommand(record_.InitCmd); }
  void Configure() { SendCommand(record_.ConfigCmd); }
  void Hangup() { SendCommand(record_.HangupCmd); }
  void SendCommand(const std::string& command);
  void Dial(const std::string& number);
  void Answer();
  void AutoAnswer(int rings);
  void CancelCall();
  std::int32_t ConnectSpeed();
  std::string LastResponseLine();

  TModemNotifyEvent OnModemOk, OnModemConnect, OnModemBusy, OnModemVoice, OnModemNoCarrier,
      OnModemNoDialTone, OnModemError;
  TModemValueEvent OnGotLineSpeed;
  TModemNotifyEvent OnGotErrCorrection, OnGotDataCompression, OnCmdTimedOut, OnDialTimedOut,
      OnAnswerTimedOut;
  TModemValueEvent OnDialCount, OnAnswerCount;
  TModemStatusEvent OnCommandProcessed;
  TModemNotifyEvent OnModemIsConnected, OnConnectFailed, OnModemRing;
  TModemEventEvent OnModemEvent;

 protected:
  virtual void ModemOk();
  virtual void ModemConnect();
  virtual void ModemBusy();
  virtual void ModemVoice();
  virtual void ModemNoCarrier();
  virtual void ModemNoDialTone();
  virtual void ModemError();
  virtual void GotLineSpeed(std::int32_t speed);
  virtual void GotErrCorrection();
  virtual void GotDataCompression();
  virtual void CmdTimedOut();
  virtual void DialTimedOut();
  virtual void AnswerTimedOut();
  virtual void DialCount(std::int32_t count);
  virtual void AnswerCount(std::int32_t count);
  virtual void ModemIsConnected();
  virtual void ConnectFailed();
  virtual void ModemRing();
  virtual void CommandProcessed(TModemStatus status);

 private:
  void SetCommand(ModemCommand which, const std::string& value);
  void SetResponse(ModemResponse which, const std::string& value);
  void SetTagSet(TTagSet& target, const TTagSet& value, bool errorCorrection);
  void SetTiming(std::uint32_t ModemTimings::*field, std::uint32_t value);
  // Raises EModemBusy while the engine is in a call or command.
  void CheckEngineIdle();
  TModemEngine& ActiveEngine();
  void Activate();
  void Deactivate();
  void EngineMessage(std::uint32_t message, std::int32_t argument);

  // The parts that talk to the port component.
  class PortLink;
  void CheckPortUsable();
  std::unique_ptr<PortLink> MakePortLink();
  void WatchPort();
  void UnwatchPort();

  TQkCustomComPort* comPort_ = nullptr;
  TModemRecord record_;
  TTagSet errorCorrectionTags_;
  TTagSet compressionTags_;
  ModemTimings timings_;
  std::unique_ptr<PortLink> link_;
  std::unique_ptr<TModemEngine> engine_;
  int portUser_ = 0;
};

class TQkModem : public TQkCustomModem {};

}  // namespace qp::comm
