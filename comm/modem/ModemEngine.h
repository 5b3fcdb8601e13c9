// The modem engine: drives a Hayes-style modem on a serial port.  It sends
// command strings ("^M" a carriage return, "~" a pause), recognises the
// modem's responses through data triggers of the port's dispatcher, times
// commands, dialing, answering and rings with a timer trigger, reads the
// connect speed and the error-correction and compression tags that follow
// "CONNECT", and reports every event as a message to its handlers.
//
// States: 0 idle, 1 command sent, 2 dialing, 3 connected and waiting for
// the speed, 4 reading the speed digits, 5 answering, 6 waiting for rings,
// 7 connected and waiting for tags.  The trigger messages arrive on the
// port's dispatch thread and the operations on the owner's thread; one
// lock per engine keeps them apart.  Every operation returns 0 or a
// negative code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/modem/ModemDatabase.h"
#include "comm/modem/ModemPortLink.h"
#include "platform/WindowMessages.h"

namespace qp::comm {

// Messages of the engine; the argument is the one named, else 0.
inline constexpr std::uint32_t kModemOkMsg = 0x7E28;
inline constexpr std::uint32_t kModemConnectMsg = 0x7E29;
inline constexpr std::uint32_t kModemBusyMsg = 0x7E2A;
inline constexpr std::uint32_t kModemVoiceMsg = 0x7E2B;
inline constexpr std::uint32_t kModemNoCarrierMsg = 0x7E2C;
inline constexpr std::uint32_t kModemNoDialToneMsg = 0x7E2D;
inline constexpr std::uint32_t kModemErrorMsg = 0x7E2E;
inline constexpr std::uint32_t kModemLineSpeedMsg = 0x7E2F;        // the speed
inline constexpr std::uint32_t kModemErrCorrectionMsg = 0x7E30;
inline constexpr std::uint32_t kModemDataCompressionMsg = 0x7E31;
inline constexpr std::uint32_t kModemCmdTimedOutMsg = 0x7E32;
inline constexpr std::uint32_t kModemDialTimedOutMsg = 0x7E33;
inline constexpr std::uint32_t kModemAnswerTimedOutMsg = 0x7E34;
inline constexpr std::uint32_t kModemDialCountMsg = 0x7E35;        // seconds left
inline constexpr std::uint32_t kModemAnswerCountMsg = 0x7E36;      // seconds left
inline constexpr std::uint32_t kModemRingMsg = 0x7E37;
inline constexpr std::uint32_t kModemConnectedMsg = 0x7E38;
inline constexpr std::uint32_t kModemConnectFailedMsg = 0x7E39;
inline constexpr std::uint32_t kModemCommandProcessedMsg = 0x7E3A;  // 1 OK, 2 ERROR, 3 time-out

enum ModemState : int {
  msIdle = 0, msCommand = 1, msDialing = 2, msWaitSpeed = 3, msReadSpeed = 4, msAnswering = 5,
  msWaitRings = 6, msWaitTags = 7
};

// The commands and responses, in the order of the modem record.
enum ModemCommand { mcInit, mcDial, mcDialTerm, mcDialCancel, mcHangup, mcConfig, mcAnswer,
                    kModemCommandCount };
enum ModemResponse { mrOk, mrConnect, mrBusy, mrVoice, mrNoCarrier, mrNoDialTone, mrError, mrRing,
                     kModemResponseCount };

// Times in seconds (dial and answer) or ticks of 55 ms (the others).
struct ModemTimings {
  std::uint32_t DialTimeout = 60;
  std::uint32_t AnswerTimeout = 60;
  std::uint32_t DelayFactor = 2;
  std::uint32_t CmdTimeout = 182;
  std::uint32_t DTRDropHold = 8;
  std::uint32_t CharDelay = 0;
  std::uint32_t TildeDelay = 9;
  std::uint32_t RingWaitTimeout = 182;
};

inline constexpr int kModemTagWaitTicks = 9;
inline constexpr int kModemSpeedWaitTicks = 36;
inline constexpr std::size_t kMaxSpeedDigits = 10;
inline constexpr std::size_t kMaxResponseLine = 255;

struct TModemEngine;

// What the port's handler holds of its engine: the engine's lock and the
// engine while it is started.  A trigger message that races with stopping
// finds the engine gone instead of freed.
struct ModemEngineGate {
  std::recursive_mutex lock;
  TModemEngine* engine = nullptr;
};

// A procedure handler: the message, its argument and the engine.
using ModemEventProc = std::function<void(std::uint32_t message, std::int32_t argument,
                                          TModemEngine& engine)>;

// A response or tag the engine watches for, with its trigger while armed.
struct ModemTrigger {
  std::string text;
  int handle = 0;
  bool armed = false;
};

struct TModemEngine {
  std::array<std::string, kModemCommandCount> commands;
  std::array<ModemTrigger, kModemResponseCount> responses;
  std::array<ModemTrigger, kMaxModemTags> errorTags;
  std::array<ModemTrigger, kMaxModemTags> compressTags;
  int errorTagCount = 0;
  int compressTagCount = 0;
  ModemTimings timing;
  ModemPortLink* dispatcher = nullptr;
  bool lockDTE = false;

  // A window handler (proc empty) or a procedure handler, newest first.
  struct Handler {
    qp::platform::HWND window = 0;
    ModemEventProc proc;
  };
  std::vector<Handler> handlers;

  bool started = false;
  int triggerHandlerId = 0;
  int state = msIdle;
  int timer = 0;  // the timer trigger's handle, 0 when none
  std::string speedDigits;
  bool errCorrectionReceived = false;
  bool compressionReceived = false;
  std::int32_t connectSpeed = 0;
  std::int32_t secondsLeft = 0;
  int ringsWanted = 0;
  int ringsLeft = 0;
  void* owner = nullptr;  // the component the engine reports to
  std::string lastLine;
  bool lineComplete = false;

  std::shared_ptr<ModemEngineGate> gate = std::make_shared<ModemEngineGate>();
  std::recursive_mutex& lock() { return gate->lock; }
};

int ModemEngineCreate(ModemPortLink& dispatcher, const ModemDbRecord& record,
                      std::unique_ptr<TModemEngine>& engine);
int ModemEngineFree(std::unique_ptr<TModemEngine>& engine);
int ModemEngineStart(TModemEngine& engine);
// Ends what is in progress and removes the engine's handler and every
// trigger it added from the port.
int ModemEngineStop(TModemEngine& engine);
int ModemEngineAddHandler(TModemEngine& engine, qp::platform::HWND window);
int ModemEngineAddHandler(TModemEngine& engine, ModemEventProc proc);
int ModemEngineCancel(TModemEngine& engine);
std::int32_t ModemEngineConnectSpeed(TModemEngine& engine);
int ModemEngineAnswer(TModemEngine& engine);
// Sends a command and waits for OK or ERROR within CmdTimeout (state 1).
int ModemEngineSendCommand(TModemEngine& engine, const std::string& command);
// Dials the number between DialCmd and DialTerm within DialTimeout (state 2).
int ModemEngineDial(TModemEngine& engine, const std::string& number);
// Waits for the given number of rings, then answers (state 6).
int ModemEngineWaitRings(TModemEngine& engine, int rings);
// The last response line the modem sent.
std::string ModemEngineLastLine(TModemEngine& engine);

// Sends a command string character by character ("^" and a character
// from "@" to "_" in either case: that control character; "~": a pause of
// tildeDelay ticks; charDelay ticks after each sent character).
int SendModemString(ModemPortLink& port, const std::string& text, std::uint32_t tildeDelay,
                    std::uint32_t charDelay);

// The trigger messages of the port, as the dispatcher delivers them.
void ModemEngineTriggerHandler(TModemEngine& engine, std::uint32_t message, std::uintptr_t param1);

}  // namespace qp::comm
