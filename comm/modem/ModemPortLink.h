// What the modem engine uses of its serial port: sending and reading bytes,
// the dispatcher's data and timer triggers with their trigger messages, the
// port's baud rate and a wait in ticks.  The modem component hands the
// engine a link onto its port's dispatcher; the engine's tests hand it a
// scripted one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qp::comm {

// The dispatcher's trigger messages as the engine receives them.
inline constexpr std::uint32_t kTriggerAvailMsg = 0x7E01;  // param1: bytes offered
inline constexpr std::uint32_t kTriggerDataMsg = 0x7E02;   // param1: trigger handle
inline constexpr std::uint32_t kTriggerTimerMsg = 0x7E03;  // param1: trigger handle

class ModemPortLink {
 public:
  using TriggerHandler =
      std::function<void(std::uint32_t message, std::uintptr_t param1, std::intptr_t param2)>;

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
