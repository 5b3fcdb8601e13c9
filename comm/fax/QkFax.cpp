// The fax components and their hidden notification window.
#include "comm/fax/QkFax.h"

#include <iostream>
#include <mutex>
#include <type_traits>

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/fax/FaxNames.h"
#include "comm/fax/QkFaxLog.h"
#include "comm/fax/QkFaxStatus.h"
#include "comm/serial/BaseDispatcher.h"
#include "comm/serial/ComPort.h"

namespace qp::comm {

namespace {

constexpr int kEngineUserSlot = 2;

// The class's own procedure: a window without its component's procedure
// (none is made so) only gets the default handling.
platform::LRESULT FaxClassProc(platform::HWND window, platform::UINT message,
                               platform::WPARAM wParam, platform::LPARAM lParam) {
  return platform::DefWindowProc(window, message, wParam, lParam);
}

// Whether a component is of class Peer and, for a display or log, free to
// be linked (it belongs to no fax component).
template <class Peer>
Peer* FreePeer(TQkBaseComponent& component) {
  auto* part = dynamic_cast<Peer*>(&component);
  if constexpr (std::is_same_v<Peer, TQkCustomComPort>) {
    return part;
  } else {
    return part != nullptr && part->Fax() == nullptr ? part : nullptr;
  }
}

template <class Peer>
Peer* FindFreePeer(const TQkComponentOwner& owner) {
  TQkBaseComponent* found =
      owner.FindComponent([](TQkBaseComponent& c) { return FreePeer<Peer>(c) != nullptr; });
  return found != nullptr ? FreePeer<Peer>(*found) : nullptr;
}

}  // namespace

// --- TQkCustomAbstractFax ---------------------------------------------------------

TQkCustomAbstractFax::~TQkCustomAbstractFax() {
  if (comPort_) comPort_->DeregisterUser(portUser_);
  SetStatusDisplay(nullptr);
  SetFaxLog(nullptr);
  DestroyHandlerWindow();
}

// Links a display or log (part) with this component in both directions:
// the part's previous component and this component's previous part are
// unlinked first, so that no side ever points at something that does not
// point back.
template <class Peer>
void TQkCustomAbstractFax::Link(Peer* TQkCustomAbstractFax::*slot, Peer* part) {
  Peer*& current = this->*slot;
  if (part == current) return;
  if (current != nullptr) current->fax_ = nullptr;
  if (part != nullptr && part->fax_ != nullptr) part->fax_->*slot = nullptr;
  current = part;
  if (part != nullptr) part->fax_ = this;
}

void TQkCustomAbstractFax::SetStatusDisplay(TQkAbstractFaxStatus* display) {
  Link(&TQkCustomAbstractFax::statusDisplay_, display);
}

void TQkCustomAbstractFax::SetFaxLog(TQkFaxLog* log) { Link(&TQkCustomAbstractFax::faxLog_, log); }

void TQkCustomAbstractFax::Inserted(TQkComponentOwner& owner) {
  if (comPort_ == nullptr) {
    if (auto* port = FindFreePeer<TQkCustomComPort>(owner)) SetComPort(port);
  }
  if (statusDisplay_ == nullptr) SetStatusDisplay(FindFreePeer<TQkAbstractFaxStatus>(owner));
  if (faxLog_ == nullptr) SetFaxLog(FindFreePeer<TQkFaxLog>(owner));
}

void TQkCustomAbstractFax::Notification(TQkBaseComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    // What leaves may be half destroyed: only its address is compared.  A
    // port is still whole and open when it tells of its going.
    if (&component == static_cast<TQkBaseComponent*>(comPort_)) {
      ReleaseSession();
      comPort_->DeregisterUser(portUser_);
      comPort_ = nullptr;
      portUser_ = 0;
    }
    if (&component == static_cast<TQkBaseComponent*>(statusDisplay_)) statusDisplay_ = nullptr;
    if (&component == static_cast<TQkBaseComponent*>(faxLog_)) faxLog_ = nullptr;
    return;
  }
  if (comPort_ == nullptr) {
    if (auto* port = FreePeer<TQkCustomComPort>(component)) SetComPort(port);
  }
  if (statusDisplay_ == nullptr) SetStatusDisplay(FreePeer<TQkAbstractFaxStatus>(component));
  if (faxLog_ == nullptr) SetFaxLog(FreePeer<TQkFaxLog>(component));
}

// The window carries its own procedure, bound to this component: the
// pairing lives and dies with the window, which the component destroys
// before it goes, so no shared table can be gone while a session that is
// still ending sends to it.
void TQkCustomAbstractFax::CreateHandlerWindow() {
  static std::once_flag registered;
  std::call_once(registered, [] { platform::RegisterClass(kFaxWindowClass, FaxClassProc); });
  window_ = platform::CreateWindow(
      kFaxWindowClass, "",
      [this](platform::HWND window, platform::UINT message, platform::WPARAM wParam,
             platform::LPARAM lParam) -> platform::LRESULT {
        if (message >= kFaxNextMsg && message <= kFaxFinishMsg)
          return HandleMessage(message, wParam, lParam);
        return platform::DefWindowProc(window, message, wParam, lParam);
      });
  if (window_ == 0) CheckErrorCode(this, ecInternal);
}

void TQkCustomAbstractFax::DestroyHandlerWindow() {
  if (window_ == 0) return;
  platform::DestroyWindow(window_);
  window_ = 0;
}

void TQkCustomAbstractFax::SetInitBaud(std::int32_t initBaud, std::int32_t normalBaud) {
  SetInitBaudRate(Engine(), initBaud, normalBaud, Engine().Fax->Port != nullptr);
}

void TQkCustomAbstractFax::SetComPort(TQkCustomComPort* port) {
  if (port == comPort_) return;
  if (comPort_) {
    // A session stays with the port it runs on: moving ends it there.
    PortClosing();
    comPort_->DeregisterUser(portUser_);
    RemoveFreeNotification(*comPort_);
  }
  portUser_ = 0;
  comPort_ = port;
  if (port) {
    FreeNotification(*port);
    portUser_ = port->RegisterUser([this](TQkCustomComPort&, bool opening) {
      if (!opening) PortClosing();
    });
  }
  if (!port || port->Loading()) return;
  port->SetDataBits(8);
  port->SetStopBits(1);
  port->SetParity(TParity::pNone);
  port->SetBaud(19200);
  port->SetInSize(8192);
  port->SetOutSize(8192);
  port->SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
  Engine().Fax->RemoteStationId.clear();
  Engine().Fax->PhoneNumber.clear();
}

void TQkCustomAbstractFax::SetOption(std::uint32_t bit, bool on) {
  std::uint32_t& options = Engine().Fax->Options;
  options = on ? (options | bit) : (options & ~bit);
}

void TQkCustomAbstractFax::AttachSession(bool sendSide) {
  if (!comPort_) CheckErrorCode(this, ecNoPortSelected);
  TQkBaseDispatcher& port = comPort_->CheckDispatcher();
  AbstractFaxData& fax = *Engine().Fax;
  fax.Port = &port;
  fax.Window = window_;
  if (Engine().Modem->NormalBaud == 0) SetInitBaudRate(Engine(), InitBaud(), 0, false);
  fax.StatusTrigger = port.AddTimerTrigger();
  fax.ReplyTrigger = port.AddTimerTrigger();
  if (sendSide) {
    fax.OutFreeTrigger = port.AddStatusTrigger(kStatusOutFree);
    fax.OutEmptyTrigger = port.AddStatusTrigger(kStatusOutUsed);
  }
  for (std::int32_t trigger : {fax.StatusTrigger, fax.ReplyTrigger, fax.OutFreeTrigger,
                               fax.OutEmptyTrigger}) {
    if (trigger >= 0) continue;
    int code = trigger;
    DetachSession();
    CheckErrorCode(this, code);
  }
  port.SetUserData(kEngineUserSlot, reinterpret_cast<std::intptr_t>(&Engine()));
  port.SetAvailLength(1);
  // The handler reaches the component through a link that the component
  // cuts before it goes away; a call under way finishes first.
  link_ = std::make_shared<SessionLink>();
  link_->Component = this;
  fax.ProcToken = port.RegisterProcHandler(
      [link = link_, &port](std::uint32_t message, std::uintptr_t trigger, std::intptr_t data) {
        std::lock_guard guard(link->Lock);
        if (link->Component) link->Component->StateProcedure(port, message, trigger, data);
      });
  fax.HandlerRegistered = fax.ProcToken > 0;
}

void TQkCustomAbstractFax::CutSessionLink() {
  if (!link_) return;
  std::lock_guard guard(link_->Lock);
  link_->Component = nullptr;
}

void TQkCustomAbstractFax::ReleaseSession() {
  CutSessionLink();
  std::lock_guard guard(EngineLock());
  DetachSession();
  AbstractFaxData& fax = *Engine().Fax;
  fax.Port = nullptr;
  fax.ProcToken = 0;
  fax.Prepared = false;
  // A modem on another port has not seen the set-up; a page under way
  // stays as far as it was written.
  Engine().Modem->ModemInitialised = false;
  if (Engine().Modem->FaxFile.is_open()) Engine().Modem->FaxFile.close();
}

void TQkCustomAbstractFax::PortClosing() {
  // The close discards the dispatcher right after its users have heard:
  // a session on it ends, and a finished one forgets it.
  if (Engine().Fax->Port != nullptr) ReleaseSession();
}

void TQkCustomAbstractFax::DetachSession() {
  AbstractFaxData& fax = *Engine().Fax;
  if (!fax.Port) return;
  for (std::int32_t* trigger : {&fax.StatusTrigger, &fax.ReplyTrigger, &fax.OutFreeTrigger,
                                &fax.OutEmptyTrigger, &fax.SpareTrigger}) {
    if (*trigger > 0) fax.Port->RemoveTrigger(*trigger);
    *trigger = 0;
  }
  if (fax.HandlerRegistered) fax.Port->DeregisterProcHandler(fax.ProcToken);
  fax.HandlerRegistered = false;
  fax.Port->SetUserData(kEngineUserSlot, 0);
}

platform::LRESULT TQkCustomAbstractFax::HandleMessage(std::uint32_t message,
                                                      platform::WPARAM wParam,
                                                      platform::LPARAM /*lParam*/) {
  switch (message) {
    case kFaxStatusMsg:
      // The argument is a set of flags: 3 is the first and the last status.
      FaxStatus((wParam & 1) != 0, (wParam & 2) != 0);
      return 0;
    case kFaxLogMsg:
      FaxLog(static_cast<std::int32_t>(wParam));
      return 0;
    case kFaxNameMsg:
      FaxName();
      return 0;
    case kFaxNextMsg:
      return FaxNext() ? 1 : 0;
    case kFaxAcceptMsg:
      return FaxAccept() ? 1 : 0;
    case kFaxErrorMsg:
      FaxError(static_cast<std::int32_t>(static_cast<std::intptr_t>(wParam)));
      return 0;
    case kFaxFinishMsg:
      FaxFinish(static_cast<std::int32_t>(static_cast<std::intptr_t>(wParam)));
      return 0;
    default:
      return 0;
  }
}

void TQkCustomAbstractFax::FaxStatus(bool first, bool last) {
  if (statusDisplay_ != nullptr) statusDisplay_->UpdateDisplay(first, last);
  if (OnFaxStatus) OnFaxStatus(*this, first, last);
}

void TQkCustomAbstractFax::FaxLog(std::int32_t code) {
  if (faxLog_ != nullptr) faxLog_->UpdateLog(code);
  if (OnFaxLog) OnFaxLog(*this, code);
  if (code == lfaxReceiveOk || code == lfaxReceiveSkip || code == lfaxReceiveFail) SetFaxFile("");
}

void TQkCustomAbstractFax::FaxError(std::int32_t code) {
  if (OnFaxError) OnFaxError(*this, code);
}

// The send engine sends QKF files as they are (a text cover is coded in
// memory), so there is no converted file to remove here.
void TQkCustomAbstractFax::FaxFinish(std::int32_t code) {
  if (OnFaxFinish) OnFaxFinish(*this, code);
}

// --- TQkCustomReceiveFax ------------------------------------------------------------

TQkCustomReceiveFax::TQkCustomReceiveFax() {
  CreateHandlerWindow();
  int rc = InitReceiveFax(record_, "", nullptr, Window());
  if (rc < 0) CheckErrorCode(this, rc);
}

TQkCustomReceiveFax::~TQkCustomReceiveFax() {
  if (record_) ReleaseSession();
}

void TQkCustomReceiveFax::StartReceive() {
  if (SessionActive()) return;
  AttachSession();
  PrepareFaxReceive(*record_);
  if (!record_->Fax->Prepared) {
    std::int32_t error = record_->Fax->LastError != 0 ? record_->Fax->LastError : ecFaxInitError;
    DetachSession();
    CheckErrorCode(this, error);
    return;
  }
  AbstractFaxData& fax = *record_->Fax;
  fax.Port->SetTimerTrigger(fax.StatusTrigger, SecondsToTicks(fax.StatusInterval), true);
  RunReceiveStateMachine(*record_, 0, 0);
}

void TQkCustomReceiveFax::StateProcedure(TQkBaseDispatcher& port, std::uint32_t message,
                                         std::uintptr_t trigger, std::intptr_t data) {
  FaxReceiveStateMachine(port, message, trigger, data);
}

void TQkCustomReceiveFax::CancelReceive() {
  if (SessionActive()) RunReceiveStateMachine(*record_, kFaxUserAbortMsg, 0);
}

bool TQkCustomReceiveFax::FaxAccept() {
  bool accept = true;
  if (OnFaxAccept) OnFaxAccept(*this, accept);
  return accept;
}

void TQkCustomReceiveFax::FaxName() {
  std::string name;
  if (OnFaxName) {
    OnFaxName(*this, name);
  } else if (namingMode_ == 1) {
    name = NextFaxNameByCount(*record_->Fax);
  } else if (namingMode_ == 2) {
    name = NextFaxNameByDate(*record_->Fax);
  } else {
    name = "noname.apf";
  }
  name = name.substr(0, 255);
  SetFaxFile(name);
  SetFaxFileName(*record_, name);
}

// --- TQkCustomSendFax ------------------------------------------------------------------

TQkCustomSendFax::TQkCustomSendFax() {
  CreateHandlerWindow();
  int rc = InitSendFax(record_, "", nullptr, Window());
  if (rc < 0) CheckErrorCode(this, rc);
  SetDialAttempts(3);
  SetDialRetryWait(60);
  SetDialWait(60);
}

TQkCustomSendFax::~TQkCustomSendFax() {
  if (record_) ReleaseSession();
}

void TQkCustomSendFax::StartSend() {
  if (SessionActive()) return;
  nextFaxGiven_ = false;
  AttachSession(true);
  PrepareFaxSend(*record_);
  if (!record_->Fax->Prepared) {
    std::int32_t error =
        record_->Fax->LastError != 0 ? record_->Fax->LastError : ecFaxBadModemResult;
    DetachSession();
    CheckErrorCode(this, error);
    return;
  }
  AbstractFaxData& fax = *record_->Fax;
  fax.Port->SetTimerTrigger(fax.StatusTrigger, SecondsToTicks(fax.StatusInterval), true);
  RunSendStateMachine(*record_, 0, 0);
}

void TQkCustomSendFax::StateProcedure(TQkBaseDispatcher& port, std::uint32_t message,
                                      std::uintptr_t trigger, std::intptr_t data) {
  FaxSendStateMachine(port, message, trigger, data);
}

void TQkCustomSendFax::CancelSend() {
  if (SessionActive()) RunSendStateMachine(*record_, kFaxUserAbortMsg, 0);
}

bool TQkCustomSendFax::FaxNext() {
  std::string phone, file, cover;
  if (OnFaxNext) {
    OnFaxNext(*this, phone, file, cover);
    phoneNumber_ = phone;
    SetFaxFile(file);
    coverFile_ = cover;
  } else if (!nextFaxGiven_) {
    phone = phoneNumber_;
    file = GetFaxFile();
    cover = coverFile_;
    nextFaxGiven_ = true;
  }
  if (phone.empty()) return false;
  SetNextFax(*record_, phone, file, cover);
  return true;
}

}  // namespace qp::comm
