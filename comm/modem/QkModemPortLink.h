// The modem engine's link onto a serial port component: the port's
// dispatcher for bytes and triggers, the port itself for its baud rate.
#pragma once

#include "comm/modem/ModemPortLink.h"
#include "comm/modem/QkModem.h"
#include "comm/serial/BaseDispatcher.h"
#include "comm/serial/ComPort.h"

namespace qp::comm {

class TQkCustomModem::PortLink : public ModemPortLink {
 public:
  PortLink(TQkCustomComPort& port, TQkBaseDispatcher& dispatcher)
      : port_(port), dispatcher_(dispatcher) {}

  int PutChar(char c) override;
  int GetChar(char& c) override;
  int AddDataTriggerString(const std::string& text, bool ignoreCase) override;
  int AddTimerTrigger() override;
  int SetTimerTrigger(int handle, std::int32_t ticks, bool activate) override;
  int RemoveTrigger(int handle) override;
  int SetAvailLength(int count) override;
  int RegisterProcHandler(TriggerHandler handler) override;
  int DeregisterProcHandler(int id) override;
  int SetBaud(std::int32_t baud) override;
  void WaitTicks(std::int32_t ticks) override;
  std::int32_t CurrentBaud() const;

 private:
  TQkCustomComPort& port_;
  TQkBaseDispatcher& dispatcher_;
};

}  // namespace qp::comm
