// What the modem component needs of its serial port component: the link
// the engine works through, the check that the port can carry a modem, and
// the watch on the port that deactivates the modem when the port closes.
#include "comm/modem/QkModemPortLink.h"

#include "base/LogWriter.h"
#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/core/TickTimer.h"

namespace qp::comm {

int TQkCustomModem::PortLink::PutChar(char c) { return dispatcher_.PutChar(c); }

int TQkCustomModem::PortLink::GetChar(char& c) { return dispatcher_.GetChar(c); }

int TQkCustomModem::PortLink::AddDataTriggerString(const std::string& text, bool ignoreCase) {
  return dispatcher_.AddDataTriggerString(text, ignoreCase);
}

int TQkCustomModem::PortLink::AddTimerTrigger() { return dispatcher_.AddTimerTrigger(); }

int TQkCustomModem::PortLink::SetTimerTrigger(int handle, std::int32_t ticks, bool activate) {
  return dispatcher_.SetTimerTrigger(handle, ticks, activate);
}

int TQkCustomModem::PortLink::RemoveTrigger(int handle) { return dispatcher_.RemoveTrigger(handle); }

int TQkCustomModem::PortLink::SetAvailLength(int count) {
  return dispatcher_.SetAvailLength(static_cast<std::uint32_t>(count));
}

int TQkCustomModem::PortLink::RegisterProcHandler(TriggerHandler handler) {
  return dispatcher_.RegisterProcHandler(std::move(handler));
}

int TQkCustomModem::PortLink::DeregisterProcHandler(int id) {
  return dispatcher_.DeregisterProcHandler(id);
}

int TQkCustomModem::PortLink::SetBaud(std::int32_t baud) {
  // Only the baud rate changes; parity, data and stop bits stay.
  try {
    port_.SetBaud(static_cast<std::uint32_t>(baud));
    return ecOK;
  } catch (const std::exception& e) {
    qp::WriteLog(qp::kLogFAX, std::string("Modem: the port refused the connect speed: ") + e.what());
    return ExceptionToErrorCode(e);
  }
}

// The owner thread goes on serving its window messages (the port's events)
// while it waits.
void TQkCustomModem::PortLink::WaitTicks(std::int32_t ticks) { qp::comm::WaitTicks(ticks, true); }

std::int32_t TQkCustomModem::PortLink::CurrentBaud() const {
  return static_cast<std::int32_t>(port_.Baud());
}

void TQkCustomModem::CheckPortUsable() {
  if (comPort_->DeviceLayer() == TDeviceLayer::dlWinsock) CheckErrorCode(this, ecCannotUseWithWinSock);
}

std::unique_ptr<TQkCustomModem::PortLink> TQkCustomModem::MakePortLink() {
  return std::make_unique<PortLink>(*comPort_, comPort_->CheckDispatcher());
}

void TQkCustomModem::WatchPort() {
  if (portUser_ != 0 || comPort_ == nullptr) return;
  // The registration stays until the port changes: the port calls its users
  // from a loop over them, where a user must not take itself out.
  portUser_ = comPort_->RegisterUser([this](TQkCustomComPort&, bool opening) {
    if (!opening) Deactivate();
  });
}

void TQkCustomModem::UnwatchPort() {
  if (portUser_ == 0 || comPort_ == nullptr) return;
  comPort_->DeregisterUser(portUser_);
  portUser_ = 0;
}

}  // namespace qp::comm
