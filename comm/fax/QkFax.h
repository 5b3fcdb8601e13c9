// The fax components: TQkCustomAbstractFax holds the settings common to
// sending and receiving, owns a hidden "qkFaxHandler" window through which
// the engine's notifications reach the thread that created the component,
// and turns them into virtual operations and events (a linked status
// display and history log hear of them first).  Placed in an owner, it
// finds its serial port, status display and history log there.
// TQkReceiveFax adds
// the receive settings and starts a receive session on its serial port:
// the engine's triggers, its handle in the port's user data slot 2, its
// state procedure as the port's handler, then prepare and the first pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/core/QkBaseComponent.h"
#include "comm/fax/FaxRecords.h"
#include "comm/fax/ReceiveEngine.h"
#include "comm/fax/SendEngine.h"
#include "platform/WindowMessages.h"

namespace qp::comm {

class TQkCustomComPort;
class TQkBaseDispatcher;
class TQkCustomAbstractFax;
class TQkAbstractFaxStatus;
class TQkFaxLog;

inline constexpr const char* kFaxWindowClass = "qkFaxHandler";

using TFaxStatusEvent = std::function<void(TQkCustomAbstractFax&, bool first, bool last)>;
using TFaxLogEvent = std::function<void(TQkCustomAbstractFax&, std::int32_t code)>;
using TFaxErrorEvent = std::function<void(TQkCustomAbstractFax&, std::int32_t code)>;
using TFaxFinishEvent = std::function<void(TQkCustomAbstractFax&, std::int32_t code)>;
using TFaxAcceptEvent = std::function<void(TQkCustomAbstractFax&, bool& accept)>;
using TFaxNameEvent = std::function<void(TQkCustomAbstractFax&, std::string& name)>;
using TFaxNextEvent = std::function<void(TQkCustomAbstractFax&, std::string& phone,
                                         std::string& faxFile, std::string& coverFile)>;

class TQkCustomAbstractFax : public TQkBaseComponent {
 public:
  ~TQkCustomAbstractFax() override;

  // --- properties -----------------------------------------------------------------
  std::int32_t InitBaud() const { return Engine().Modem->InitBaud; }
  std::int32_t NormalBaud() const { return Engine().Modem->NormalBaud; }
  void SetInitBaud(std::int32_t initBaud, std::int32_t normalBaud);
  TFaxClass FaxClass() const { return Engine().Fax->FaxClass; }
  void SetFaxClass(TFaxClass value) { Engine().Fax->FaxClass = value; }
  const std::string& ModemInit() const { return Engine().Modem->ModemInit; }
  void SetModemInit(const std::string& value) { SetModemInitString(*Engine().Modem, value); }
  std::string StationID() const { return Engine().Fax->LocalStationId.substr(0, 20); }
  void SetStationID(const std::string& value) { Engine().Fax->LocalStationId = value.substr(0, 20); }
  TQkCustomComPort* ComPort() const { return comPort_; }
  void SetComPort(TQkCustomComPort* port);
  // The status display and the history log, linked both ways: setting one
  // sets its Fax to this component (and unlinks it from another fax
  // component); either side going away unlinks the other.
  TQkAbstractFaxStatus* StatusDisplay() const { return statusDisplay_; }
  void SetStatusDisplay(TQkAbstractFaxStatus* display);
  TQkFaxLog* FaxLog() const { return faxLog_; }
  void SetFaxLog(TQkFaxLog* log);
  virtual std::string GetFaxFile() const = 0;
  virtual void SetFaxFile(const std::string& name) = 0;
  bool AbortNoConnect() const { return Option(kFaxAbortNoConnect); }
  void SetAbortNoConnect(bool value) { SetOption(kFaxAbortNoConnect, value); }
  bool ExitOnError() const { return Option(kFaxExitOnError); }
  void SetExitOnError(bool value) { SetOption(kFaxExitOnError, value); }
  bool SoftwareFlow() const { return Option(kFaxSoftwareFlow); }
  void SetSoftwareFlow(bool value) { SetOption(kFaxSoftwareFlow, value); }
  std::uint16_t StatusInterval() const {
    return static_cast<std::uint16_t>(Engine().Fax->StatusInterval);
  }
  void SetStatusInterval(std::uint16_t value) { Engine().Fax->StatusInterval = value; }
  std::uint16_t DesiredBPS() const { return static_cast<std::uint16_t>(Engine().Modem->DesiredBps); }
  void SetDesiredBPS(std::uint16_t value) { Engine().Modem->DesiredBps = value; }
  bool DesiredECM() const { return Engine().Modem->EcmWanted == '1'; }
  void SetDesiredECM(bool value) { Engine().Modem->EcmWanted = value ? '1' : '0'; }
  const std::string& FaxFileExt() const { return Engine().Fax->FaxFileExt; }
  void SetFaxFileExt(const std::string& value) { Engine().Fax->FaxFileExt = value.substr(0, 3); }

  // What the session reports.
  std::int32_t StatusCode() const { return Engine().Fax->StatusCode; }
  std::string StatusText() const { return FaxStatusText(StatusCode()); }
  std::int32_t LastError() const { return Engine().Fax->LastError; }
  std::string RemoteID() const { return Engine().Fax->RemoteStationId; }
  std::int32_t CurrentPage() const { return Engine().Fax->CurrentPage; }
  std::int32_t HangupCode() const { return Engine().Modem->HangupCode; }
  std::int32_t BytesTransferred() const { return Engine().Fax->PageBytes; }
  std::int32_t ModemBps() const { return Engine().Modem->NegotiatedBps; }
  bool ModemFine() const { return Engine().Modem->FineResolution; }
  platform::HWND Window() const { return window_; }

  // --- events ---------------------------------------------------------------------
  TFaxStatusEvent OnFaxStatus;
  TFaxLogEvent OnFaxLog;
  TFaxErrorEvent OnFaxError;
  TFaxFinishEvent OnFaxFinish;

  // A port, display or log that leaves the owner is unset; one that joins
  // is taken when none is set (a display or log only when it belongs to
  // no other fax component).  The port set is watched in any owner or
  // none: when it goes away, a session on it ends first.
  void Notification(TQkBaseComponent& component, TOperation operation) override;

  // The window procedure's work for one notification.
  platform::LRESULT HandleMessage(std::uint32_t message, platform::WPARAM wParam,
                                  platform::LPARAM lParam);

 protected:
  TQkCustomAbstractFax() = default;
  // Placed in an owner: takes the first serial port, and the first status
  // display and fax log that belong to no other fax component, found among
  // the owner's components and theirs, for those not set yet.
  void Inserted(TQkComponentOwner& owner) override;
  // Creates the hidden window (raises -1006 when it cannot be made).
  void CreateHandlerWindow();
  void DestroyHandlerWindow();
  virtual FaxEngine& Engine() const = 0;
  // Attaches the engine to the open port: the triggers, the handle in user
  // data slot 2 and the state procedure as the port's handler.
  void AttachSession(bool sendSide = false);
  // The engine's state procedure, called by the port's dispatcher.
  virtual void StateProcedure(TQkBaseDispatcher& port, std::uint32_t message,
                              std::uintptr_t trigger, std::intptr_t data) = 0;
  // Undoes AttachSession for a session that did not start.
  void DetachSession();
  // Makes sure that no call of the port's handler reaches this component
  // any more (waits for a call under way).
  void CutSessionLink();
  // Ends a session, if one runs, without a word to the user: the link is
  // cut and the engine let go of the port's dispatcher, which must still
  // exist.  The next session starts afresh on whatever port is set then.
  void ReleaseSession();
  // The port is closing: its dispatcher is about to go.
  void PortClosing();
  // The engine record's lock, under which the state procedure runs.
  virtual std::recursive_mutex& EngineLock() const = 0;

  // The status display first, then OnFaxStatus.
  virtual void FaxStatus(bool first, bool last);
  // The history log first, then OnFaxLog; the end of a reception then
  // empties FaxFile.
  virtual void FaxLog(std::int32_t code);
  virtual void FaxError(std::int32_t code);
  virtual void FaxFinish(std::int32_t code);
  virtual bool FaxAccept() { return true; }
  virtual void FaxName() {}
  // Send side: the next fax to send; true when there is one.
  virtual bool FaxNext() { return false; }

 private:
  template <class Peer>
  void Link(Peer* TQkCustomAbstractFax::*slot, Peer* part);
  bool Option(std::uint32_t bit) const { return (Engine().Fax->Options & bit) != 0; }
  void SetOption(std::uint32_t bit, bool on);

  struct SessionLink {
    std::mutex Lock;
    TQkCustomAbstractFax* Component = nullptr;
  };

  TQkCustomComPort* comPort_ = nullptr;
  int portUser_ = 0;  // our registration as a user of comPort_
  TQkAbstractFaxStatus* statusDisplay_ = nullptr;
  TQkFaxLog* faxLog_ = nullptr;
  platform::HWND window_ = 0;
  std::shared_ptr<SessionLink> link_;
};

class TQkCustomReceiveFax : public TQkCustomAbstractFax {
 public:
  TQkCustomReceiveFax();
  ~TQkCustomReceiveFax() override;

  std::uint16_t AnswerOnRing() const {
    return static_cast<std::uint16_t>(record_->Modem->AnswerRings);
  }
  void SetAnswerOnRing(std::uint16_t value) { record_->Modem->AnswerRings = value; }
  bool FaxAndData() const { return record_->Modem->FaxOrData == '1'; }
  void SetFaxAndData(bool value) { record_->Modem->FaxOrData = value ? '1' : '0'; }
  bool OneFax() const { return record_->OneFax; }
  void SetOneFax(bool value) { record_->OneFax = value; }
  bool ConstantStatus() const { return record_->ConstantStatus; }
  void SetConstantStatus(bool value) { record_->ConstantStatus = value; }
  const std::string& DestinationDir() const { return record_->Fax->DestinationDir; }
  void SetDestinationDir(const std::string& value) {
    record_->Fax->DestinationDir = value.substr(0, 255);
  }
  // 1 names by count, 2 by date, any other value "noname.apf".
  int NamingMode() const { return namingMode_; }
  void SetNamingMode(int value) { namingMode_ = value; }
  std::string GetFaxFile() const override { return faxFile_; }
  void SetFaxFile(const std::string& name) override { faxFile_ = name.substr(0, 255); }

  TFaxAcceptEvent OnFaxAccept;
  TFaxNameEvent OnFaxName;

  // Starts a receive session on the open port: the modem is prepared and
  // the engine waits for calls.  Raises the error of a failed prepare.
  void StartReceive();
  // Whether a session runs (from StartReceive to the finish notification).
  bool SessionActive() const { return record_->Fax->HandlerRegistered; }
  // Ends a running session as the user's abort.
  void CancelReceive();

 protected:
  FaxEngine& Engine() const override { return *record_; }
  std::recursive_mutex& EngineLock() const override { return record_->Lock; }
  void StateProcedure(TQkBaseDispatcher& port, std::uint32_t message, std::uintptr_t trigger,
                      std::intptr_t data) override;
  bool FaxAccept() override;
  void FaxName() override;

 private:
  std::unique_ptr<ReceiveFaxRecord> record_;
  std::string faxFile_;
  int namingMode_ = 1;
};

class TQkReceiveFax : public TQkCustomReceiveFax {};

class TQkCustomSendFax : public TQkCustomAbstractFax {
 public:
  TQkCustomSendFax();
  ~TQkCustomSendFax() override;

  std::vector<std::string>& FaxFileList() { return faxFileList_; }
  const std::vector<std::string>& FaxFileList() const { return faxFileList_; }
  std::string GetFaxFile() const override {
    return faxFileList_.empty() ? std::string() : faxFileList_.front();
  }
  void SetFaxFile(const std::string& name) override {
    faxFileList_.clear();
    if (!name.empty()) faxFileList_.push_back(name);
  }
  const std::string& PhoneNumber() const { return phoneNumber_; }
  void SetPhoneNumber(const std::string& value) { phoneNumber_ = value; }
  const std::string& CoverFile() const { return coverFile_; }
  void SetCoverFile(const std::string& value) { coverFile_ = value; }
  const std::string& HeaderLine() const { return record_->HeaderLine; }
  void SetHeaderLine(const std::string& value) { record_->HeaderLine = value.substr(0, 255); }
  void SetHeaderSender(const std::string& value) { record_->Fax->HeaderSender = value; }
  void SetHeaderRecipient(const std::string& value) { record_->Fax->HeaderRecipient = value; }
  void SetHeaderTitle(const std::string& value) { record_->Fax->HeaderTitle = value; }
  void SetDialPrefix(const std::string& value) { record_->Modem->DialPrefix = value.substr(0, 40); }
  bool ToneDial() const { return record_->Modem->ToneDial; }
  void SetToneDial(bool value) { record_->Modem->ToneDial = value; }
  void SetBlindDial(bool value) { SetDialFlags(*record_->Modem, value, record_->Modem->DetectBusy); }
  void SetDetectBusy(bool value) { SetDialFlags(*record_->Modem, record_->Modem->BlindDial, value); }
  // Seconds allowed for the answer to a dial.
  void SetDialWait(std::int32_t seconds) { record_->Modem->ConnectTimeout = SecondsToTicks(seconds); }
  std::int32_t DialAttempts() const { return record_->Fax->DialAttempts; }
  void SetDialAttempts(std::int32_t value) { record_->Fax->DialAttempts = value; }
  // Seconds between dial attempts.
  void SetDialRetryWait(std::int32_t seconds) {
    record_->Fax->DialRetryWait = SecondsToTicks(seconds);
  }
  std::int32_t DialAttempt() const { return record_->Fax->DialAttempt; }
  void SetMaxSendCount(std::int32_t value) { record_->BlockCount = value; }
  void SetBufferMinimum(std::int32_t value) { record_->BufferMinimum = value; }

  TFaxNextEvent OnFaxNext;

  // Starts a send session on the open port: the faxes the next-fax handler
  // gives (or the one of the properties) are sent one after another.
  void StartSend();
  bool SessionActive() const { return record_->Fax->HandlerRegistered; }
  void CancelSend();

 protected:
  FaxEngine& Engine() const override { return *record_; }
  std::recursive_mutex& EngineLock() const override { return record_->Lock; }
  void StateProcedure(TQkBaseDispatcher& port, std::uint32_t message, std::uintptr_t trigger,
                      std::intptr_t data) override;
  bool FaxNext() override;

 private:
  std::unique_ptr<SendFaxRecord> record_;
  std::vector<std::string> faxFileList_;
  std::string phoneNumber_;
  std::string coverFile_;
  bool nextFaxGiven_ = false;
};

class TQkSendFax : public TQkCustomSendFax {};

}  // namespace qp::comm
