// What the modem engine uses of its serial port: sending and reading bytes,
// the dispatcher's data and timer triggers with their trigger messages, the
// port's baud rate and a wait in ticks.  The modem component hands the
// engine a link onto its port's dispatcher; the engine's tests hand it a
// scripted one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

class ModemPortLink {
 public:
  // Receives the trigger messages: APW_TRIGGERAVAIL with the bytes
  // offered, APW_TRIGGERDATA and APW_TRIGGERTIMER with the trigger handle.
  using TriggerHandler = TProcHandler;

  virtual ~ModemPortLink() = default;

  virtual int PutChar(char c) = 0;
  // -3007 when nothing waits.
  virtual int GetChar(char& c) = 0;
  // A trigger handle, or a negative code.
  virtual int AddDataTriggerString(const std::string& text, bool ignoreCase) = 0;
  virtual int AddTimerTrigger() = 0;
  virtual int SetTimerTrigger(int handle, std::int32_t ticks, bool activate) = 0;
  virtual int RemoveTrigger(int handle) = 0;
  virtual int SetAvailLength(int count) = 0;
  // Registers a handler of the trigger messages; returns its id (above 0)
  // or a negative code.
  virtual int RegisterProcHandler(TriggerHandler handler) = 0;
  virtual int DeregisterProcHandler(int id) = 0;
  // Changes only the port's baud rate.
  virtual int SetBaud(std::int32_t baud) = 0;
  virtual void WaitTicks(std::int32_t ticks) = 0;
};

}  // namespace qp::comm
