// The modem engine: its operations, the command sender and the handler of
// the port's trigger messages, state by state.
#include "comm/modem/ModemEngine.h"

#include <charconv>
#include <limits>

#include "base/LogWriter.h"
#include "comm/core/ErrorCodes.h"

namespace qp::comm {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// One second in timer ticks: 18 ticks of 55 ms come to 990 ms, the step by which dialing and
// answering count down.
constexpr int kSecondTicks = 18;
// The speed taken when no digits follow CONNECT in time; the port is set to it too unless lockDTE
// is on.
constexpr std::int32_t kNoSpeedBaud = 300;
// The responses that end dialing and answering.
constexpr ModemResponse kCallResponses[] = {mrConnect, mrBusy, mrVoice, mrNoCarrier, mrNoDialTone,
                                            mrError};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- triggers ----------------------------------------------------------------

int arm(TModemEngine& e, ModemTrigger& t, bool ignoreCase) {
  // An armed trigger or one with empty text is left alone and counts as success, so an empty
  // response or tag in the record is never watched. A negative handle from the dispatcher is
  // passed back and the trigger stays unarmed.
  if (t.armed || t.text.empty()) return ecOK;
  const int handle = e.dispatcher->AddDataTriggerString(t.text, ignoreCase);
  if (handle < 0) return handle;
  t.handle = handle;
  t.armed = true;
  return ecOK;
}

void disarm(TModemEngine& e, ModemTrigger& t) {
  // Only armed triggers are removed, so the broad clean-ups below can sweep every trigger whatever
  // was armed. The handle is reset to 0 and armed is cleared, so matchedResponse and tagCheck no
  // longer match it.
  if (!t.armed) return;
  e.dispatcher->RemoveTrigger(t.handle);
  t.armed = false;
  t.handle = 0;
}

void disarmCallResponses(TModemEngine& e) {
  // Only the responses that end a call are dropped; the OK and RING triggers stay as they are.
  for (ModemResponse r : kCallResponses) disarm(e, e.responses[r]);
}

void disarmTags(TModemEngine& e, std::array<ModemTrigger, kMaxModemTags>& tags) {
  for (auto& t : tags) disarm(e, t);
}

void disarmAll(TModemEngine& e) {
  for (auto& r : e.responses) disarm(e, r);
  disarmTags(e, e.errorTags);
  disarmTags(e, e.compressTags);
}

int armTags(TModemEngine& e) {
  // Only the first errorTagCount and compressTagCount slots are armed; fillTags and the
  // component's SetTagSet fill them from the front. The first failure returns at once and leaves
  // the tags before it armed, for the caller to clear.
  for (int i = 0; i < e.errorTagCount; ++i)
    if (int rc = arm(e, e.errorTags[i], false); rc < 0) return rc;
  for (int i = 0; i < e.compressTagCount; ++i)
    if (int rc = arm(e, e.compressTags[i], false); rc < 0) return rc;
  return ecOK;
}

int addTimer(TModemEngine& e) {
  // The timer trigger is created but not started; e.timer keeps its handle, which timerTrigger
  // compares with each timer message.
  const int handle = e.dispatcher->AddTimerTrigger();
  if (handle < 0) return handle;
  e.timer = handle;
  return ecOK;
}

int startTimer(TModemEngine& e, std::int32_t ticks) {
  return e.dispatcher->SetTimerTrigger(e.timer, ticks, true);
}

void removeTimer(TModemEngine& e) {
  // A handle of 0 means no timer, so removing the timer twice does no harm.
  if (e.timer == 0) return;
  e.dispatcher->RemoveTrigger(e.timer);
  e.timer = 0;
}

// --- notification --------------------------------------------------------------

void notify(TModemEngine& e, std::uint32_t message, std::int32_t argument = 0) {
  // A copy: a handler may add another handler while it runs.
  const auto handlers = e.handlers;
  // Every handler gets every message, newest first: a procedure handler is called directly, and a
  // window handler gets the message through SendMessage with the argument as WPARAM. The callers
  // hold the engine's recursive lock, so a handler may call the engine's operations on the same
  // thread.
  for (const auto& h : handlers) {
    if (h.proc)
      h.proc(message, argument, e);
    else
      qp::platform::SendMessage(h.window, message, static_cast<qp::platform::WPARAM>(argument), 0);
  }
}

// --- the states --------------------------------------------------------------

void endCommand(TModemEngine& e) {
  // This ends a command and also undoes a failed ModemEngineSendCommand; disarm and removeTimer
  // skip what was never added.
  disarm(e, e.responses[mrOk]);
  disarm(e, e.responses[mrError]);
  removeTimer(e);
  e.state = msIdle;
}

// Ends a call that failed: with sendCancel the modem is told with
// DialCancel first.  "connect failed" goes before the message of the cause.
void failCall(TModemEngine& e, bool sendCancel, std::uint32_t cause) {
  // The state is still dialing or answering here, which ModemEngineCancel needs in order to send
  // DialCancel; on idle it would refuse. The pause before it is twice DelayFactor, 4 ticks with
  // the default of 2.
  if (sendCancel) {
    e.dispatcher->WaitTicks(static_cast<std::int32_t>(e.timing.DelayFactor * 2));
    ModemEngineCancel(e);
  }
  // Cancel has already dropped most triggers; disarmAll also catches OK and RING and skips the
  // rest.
  disarmAll(e);
  removeTimer(e);
  e.state = msIdle;
  e.connectSpeed = 0;
  notify(e, kModemConnectFailedMsg);
  notify(e, cause);
}

void enterWaitTags(TModemEngine& e) {
  // The state is idle before the timer is set up, so a failure leaves the engine idle with a
  // failure reported. Only a started timer of kModemTagWaitTicks (9 ticks, about half a second)
  // moves it to the tag wait.
  e.state = msIdle;
  if (addTimer(e) < 0 || startTimer(e, kModemTagWaitTicks) < 0) {
    removeTimer(e);
    notify(e, kModemConnectFailedMsg);
    return;
  }
  e.state = msWaitTags;
}

void takeSpeed(TModemEngine& e, std::int32_t speed) {
  e.connectSpeed = speed;
  // With lockDTE the port keeps its rate, and only connectSpeed records the modem's.
  if (!e.lockDTE) e.dispatcher->SetBaud(speed);
}

// The digits read after CONNECT: at most ten, within 32 bits; anything
// else is no speed at all, and the line goes to the log.
void endSpeedDigits(TModemEngine& e, bool overlong) {
  // Example: "28800" parses to 28800, which is set and reported. "9999999999" fits the 64-bit
  // value but exceeds 2147483647, so only the log line is written. With overlong (an eleventh
  // digit) the parse is skipped.
  std::int64_t value = 0;
  const char* first = e.speedDigits.data();
  const char* last = first + e.speedDigits.size();
  const bool readable = !overlong && std::from_chars(first, last, value).ec == std::errc() &&
                        value <= std::numeric_limits<std::int32_t>::max();
  removeTimer(e);
  if (readable) {
    takeSpeed(e, static_cast<std::int32_t>(value));
    notify(e, kModemLineSpeedMsg, e.connectSpeed);
  } else {
    qp::WriteLog(qp::kLogFAX, "Modem connect speed not readable: " + e.lastLine);
  }
  enterWaitTags(e);
}

// reportSpeed is true from the speed wait (no digit seen) and false once digits have begun. In
// both cases the port takes 300 and the engine goes on to the tag wait.
void speedTimedOut(TModemEngine& e, bool reportSpeed) {
  removeTimer(e);
  takeSpeed(e, kNoSpeedBaud);
  if (reportSpeed) notify(e, kModemLineSpeedMsg, kNoSpeedBaud);
  enterWaitTags(e);
}

void tagCheck(TModemEngine& e, int handle) {
  // A match disarms its whole set, so each of the two messages goes out at most once per call.
  // Testing armed keeps a stale handle from matching, and a handle in neither set is ignored.
  for (const auto& t : e.errorTags)
    if (t.armed && t.handle == handle) {
      disarmTags(e, e.errorTags);
      notify(e, kModemErrCorrectionMsg);
      e.errCorrectionReceived = true;
      return;
    }
  for (const auto& t : e.compressTags)
    if (t.armed && t.handle == handle) {
      disarmTags(e, e.compressTags);
      notify(e, kModemDataCompressionMsg);
      e.compressionReceived = true;
      return;
    }
}

int matchedResponse(const TModemEngine& e, int handle) {
  // The index returned is a ModemResponse value, or -1 when no armed response owns the handle.
  for (int r = 0; r < kModemResponseCount; ++r)
    if (e.responses[r].armed && e.responses[r].handle == handle) return r;
  return -1;
}

void callData(TModemEngine& e, int handle) {
  switch (matchedResponse(e, handle)) {
    case mrConnect:
      // CONNECT ends the dial or answer countdown. A new timer of kModemSpeedWaitTicks (36 ticks,
      // about 2 s) bounds the wait for the speed digits. The tag triggers stay armed, so tags sent
      // along with the speed are still caught.
      disarmCallResponses(e);
      removeTimer(e);
      e.state = msWaitSpeed;
      if (addTimer(e) < 0 || startTimer(e, kModemSpeedWaitTicks) < 0) {
        removeTimer(e);
        e.state = msIdle;
        notify(e, kModemConnectFailedMsg);
        return;
      }
      notify(e, kModemConnectMsg);
      return;
    // Only BUSY tells the modem DialCancel; the other results end the call without sending
    // anything.
    case mrBusy: return failCall(e, true, kModemBusyMsg);
    case mrVoice: return failCall(e, false, kModemVoiceMsg);
    case mrNoCarrier: return failCall(e, false, kModemNoCarrierMsg);
    case mrNoDialTone: return failCall(e, false, kModemNoDialToneMsg);
    case mrError: return failCall(e, false, kModemErrorMsg);
    // OK and RING are not call results and change nothing here.
    case mrOk:
    case mrRing: return;
    // Here -1 means the handle is not a response's, so it may be a tag sent before CONNECT.
    default: return tagCheck(e, handle);
  }
}

void callTimer(TModemEngine& e) {
  // secondsLeft starts at DialTimeout or AnswerTimeout. With 60, the first tick reports 59 and the
  // 60th reaches 0 and ends the call as a time-out.
  const bool dialing = e.state == msDialing;
  if (--e.secondsLeft <= 0)
    return failCall(e, true, dialing ? kModemDialTimedOutMsg : kModemAnswerTimedOutMsg);
  // The timer is restarted on every tick; a timer that cannot be restarted also ends the call as a
  // time-out.
  if (startTimer(e, kSecondTicks) < 0)
    return failCall(e, true, dialing ? kModemDialTimedOutMsg : kModemAnswerTimedOutMsg);
  notify(e, dialing ? kModemDialCountMsg : kModemAnswerCountMsg, e.secondsLeft);
}

void ringData(TModemEngine& e, int handle) {
  // Example with 2 rings: the first RING leaves 1 and restarts the RingWaitTimeout timer, and the
  // second leaves 0. The engine then goes idle, which ModemEngineAnswer needs, and answers. If the
  // timer cannot be restarted with rings still left, the wait ends idle without answering.
  if (matchedResponse(e, handle) != mrRing) return;
  notify(e, kModemRingMsg);
  if (--e.ringsLeft > 0) {
    if (startTimer(e, static_cast<std::int32_t>(e.timing.RingWaitTimeout)) >= 0) return;
  }
  e.state = msIdle;
  disarm(e, e.responses[mrRing]);
  removeTimer(e);
  if (e.ringsLeft <= 0) ModemEngineAnswer(e);
}

void dataTrigger(TModemEngine& e, int handle) {
  switch (e.state) {
    case msCommand: {
      const int r = matchedResponse(e, handle);
      // In the command state only OK and ERROR end the command; any other trigger message is
      // ignored.
      if (r != mrOk && r != mrError) return;
      notify(e, r == mrOk ? kModemOkMsg : kModemErrorMsg);
      endCommand(e);
      // The OK or ERROR message comes before the engine goes idle, and this one after it: 1 for
      // OK, 2 for ERROR; the time-out path sends 3.
      notify(e, kModemCommandProcessedMsg, r == mrOk ? 1 : 2);
      return;
    }
    case msDialing:
    case msAnswering: return callData(e, handle);
    case msWaitSpeed:
    case msReadSpeed:
      // During the speed wait, tags are checked until both kinds have arrived.
      if (!(e.errCorrectionReceived && e.compressionReceived)) tagCheck(e, handle);
      return;
    case msWaitRings: return ringData(e, handle);
    case msWaitTags:
      tagCheck(e, handle);
      // Both kinds of tag have arrived, so the connection is complete before the tag timer runs
      // out.
      if (e.errCorrectionReceived && e.compressionReceived) {
        removeTimer(e);
        e.state = msIdle;
        notify(e, kModemConnectedMsg);
      }
      return;
    default: return;
  }
}

void timerTrigger(TModemEngine& e, int handle) {
  // Messages from other timer triggers on the same dispatcher are ignored.
  if (handle != e.timer) return;
  switch (e.state) {
    case msCommand:
      notify(e, kModemCmdTimedOutMsg);
      endCommand(e);
      notify(e, kModemCommandProcessedMsg, 3);
      return;
    case msDialing:
    case msAnswering: return callTimer(e);
    case msWaitSpeed: return speedTimedOut(e, true);
    case msReadSpeed: return speedTimedOut(e, false);
    // A gap longer than RingWaitTimeout after a RING sets the count back to the full number
    // wanted.
    case msWaitRings: e.ringsLeft = e.ringsWanted; return;
    case msWaitTags:
      // The tag wait is over: the connection is reported whichever tags have arrived.
      disarmTags(e, e.errorTags);
      disarmTags(e, e.compressTags);
      removeTimer(e);
      e.state = msIdle;
      notify(e, kModemConnectedMsg);
      return;
    default: return;
  }
}

// Appends a character to the last response line; CR and LF end it.
void record(TModemEngine& e, char c) {
  // A run of CR and LF only marks the line complete. The next ordinary character clears lastLine
  // and starts a new line, so until then lastLine keeps the last full line. Characters past
  // kMaxResponseLine (255) are dropped.
  if (c == '\r' || c == '\n') {
    e.lineComplete = true;
    return;
  }
  if (e.lineComplete) {
    e.lastLine.clear();
    e.lineComplete = false;
  }
  if (e.lastLine.size() < kMaxResponseLine) e.lastLine += c;
}

void speedChar(TModemEngine& e, char c) {
  // In the speed wait, everything before the first digit is skipped, such as the space in "CONNECT
  // 9600". The first digit starts the buffer and moves the engine to reading the speed.
  if (e.state == msWaitSpeed) {
    if (!isDigit(c)) return;
    e.speedDigits.assign(1, c);
    e.state = msReadSpeed;
    return;
  }
  if (!isDigit(c)) return endSpeedDigits(e, false);
  // Ten digits are already held, so an eleventh ends the number as overlong instead of being
  // appended.
  if (e.speedDigits.size() == kMaxSpeedDigits) return endSpeedDigits(e, true);
  e.speedDigits += c;
}

void dataAvailable(TModemEngine& e, std::uintptr_t count) {
  for (std::uintptr_t i = 0; i < count; ++i) {
    char c = 0;
    // A failed read during the speed wait ends the attempt as failed. In other states the rest of
    // the offered bytes is simply left unread.
    if (e.dispatcher->GetChar(c) < 0) {
      if (e.state == msWaitSpeed || e.state == msReadSpeed) {
        removeTimer(e);
        e.state = msIdle;
        notify(e, kModemConnectFailedMsg);
      }
      return;
    }
    if (e.state != msIdle) record(e, c);
    if (e.state == msWaitSpeed || e.state == msReadSpeed) speedChar(e, c);
  }
}

// Arms the call responses and tags, adds the timer and sends the command
// that starts a call (dial or answer); undoes all of it on failure.
int startCall(TModemEngine& e, const std::string& command, ModemState state, std::uint32_t seconds) {
  // Everything left over from an earlier call is reset first. The triggers and the timer are set
  // up before the command goes out, so a response the modem sends at once already finds its
  // trigger.
  if (!e.started) return ecModemNotStarted;
  if (e.state != msIdle) return ecModemBusy;
  e.lastLine.clear();
  e.lineComplete = false;
  e.speedDigits.clear();
  e.errCorrectionReceived = e.compressionReceived = false;
  e.connectSpeed = 0;
  int rc = ecOK;
  for (ModemResponse r : kCallResponses)
    if (rc >= 0) rc = arm(e, e.responses[r], true);
  if (rc >= 0) rc = armTags(e);
  if (rc >= 0) rc = addTimer(e);
  if (rc >= 0) rc = SendModemString(*e.dispatcher, command, e.timing.TildeDelay, e.timing.CharDelay);
  if (rc >= 0) rc = startTimer(e, kSecondTicks);
  // Any failure undoes the arming and the timer, and the engine stays idle.
  if (rc < 0) {
    disarmAll(e);
    removeTimer(e);
    return rc;
  }
  e.state = state;
  e.secondsLeft = static_cast<std::int32_t>(seconds);
  return ecOK;
}

void fillTags(std::array<ModemTrigger, kMaxModemTags>& tags, int& count, int storedCount,
              const TTagList& texts) {
  // The stored count is clamped to 0..kMaxModemTags (-1 gives 0). Slots past the count get empty
  // text, which arm skips.
  count = std::clamp(storedCount, 0, kMaxModemTags);
  for (int i = 0; i < kMaxModemTags; ++i) tags[i].text = i < count ? texts[i] : std::string();
}

}  // namespace

// Example: "ATZ^M" sends A, T, Z and then CR, since 'M' is 77 and 77 - 64 = 13; "^m" gives the
// same after uppercasing. "^1" sends '^' and then '1', because '1' is outside 64..95, and a final
// '^' is sent as it is. A '~' pauses and sends nothing.
int SendModemString(ModemPortLink& port, const std::string& text, std::uint32_t tildeDelay,
                    std::uint32_t charDelay) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '~') {
      port.WaitTicks(static_cast<std::int32_t>(tildeDelay));
      continue;
    }
    if (c == '^' && i + 1 < text.size()) {
      const char next = text[i + 1];
      const char upper = (next >= 'a' && next <= 'z') ? static_cast<char>(next - 32) : next;
      if (upper >= 64 && upper <= 95) {
        c = static_cast<char>(upper - 64);
        ++i;
      }
    }
    // The first failed PutChar returns its code; the characters already sent stay sent.
    if (int rc = port.PutChar(c); rc < 0) return rc;
    // The pause goes between characters, not after the last one.
    if (charDelay != 0 && i + 1 < text.size()) port.WaitTicks(static_cast<std::int32_t>(charDelay));
  }
  return ecOK;
}

int ModemEngineCreate(ModemPortLink& dispatcher, const ModemDbRecord& record,
                      std::unique_ptr<TModemEngine>& engine) {
  auto e = std::make_unique<TModemEngine>();
  e->dispatcher = &dispatcher;
  // Commands and response texts are copied in enum order; the new engine is idle and not started.
  e->commands = {record.InitCmd,   record.DialCmd,   record.DialTerm, record.DialCancel,
                 record.HangupCmd, record.ConfigCmd, record.AnswerCmd};
  const std::string* responses[kModemResponseCount] = {
      &record.OkMsg,        &record.ConnectMsg,    &record.BusyMsg,  &record.VoiceMsg,
      &record.NoCarrierMsg, &record.NoDialToneMsg, &record.ErrorMsg, &record.RingMsg};
  for (int r = 0; r < kModemResponseCount; ++r) e->responses[r].text = *responses[r];
  fillTags(e->errorTags, e->errorTagCount, record.ErrorTagCount, record.ErrorTags);
  fillTags(e->compressTags, e->compressTagCount, record.CompressTagCount, record.CompressTags);
  e->lockDTE = record.LockDTE != 0;
  engine = std::move(e);
  return ecOK;
}

int ModemEngineFree(std::unique_ptr<TModemEngine>& engine) {
  if (!engine) return ecOK;
  // The engine is stopped before it is freed, which removes its port handler and triggers.
  ModemEngineStop(*engine);
  engine.reset();
  return ecOK;
}

int ModemEngineStart(TModemEngine& e) {
  Lock lock(e.lock());
  if (e.started) return ecModemBusy;
  // The port's handler keeps only the shared gate, never the engine. It takes the gate's lock,
  // which is also the engine's lock, so a trigger message waits for any running operation; after
  // Stop it finds engine null and does nothing.
  std::shared_ptr<ModemEngineGate> gate = e.gate;
  const int id = e.dispatcher->RegisterProcHandler(
      [gate](std::uint32_t message, std::uintptr_t param1, std::intptr_t) {
        Lock lock(gate->lock);
        if (gate->engine != nullptr) ModemEngineTriggerHandler(*gate->engine, message, param1);
      });
  if (id < 0) return id;
  // The gate gets the engine only once registration has succeeded; a failed start leaves the
  // engine unstarted.
  e.gate->engine = &e;
  e.triggerHandlerId = id;
  e.dispatcher->SetAvailLength(1);
  e.started = true;
  return ecOK;
}

int ModemEngineStop(TModemEngine& e) {
  Lock lock(e.lock());
  if (!e.started) return ecOK;
  // States 2 to 5 (dialing, both speed states, answering) get DialCancel sent; the other states
  // are only cleaned up below.
  if (e.state >= msDialing && e.state <= msAnswering) ModemEngineCancel(e);
  // Whatever state it stopped in, no trigger of the engine stays behind.
  disarmAll(e);
  removeTimer(e);
  // The gate is cleared under the lock, so any later message through the captured gate finds no
  // engine.
  e.gate->engine = nullptr;
  e.dispatcher->DeregisterProcHandler(e.triggerHandlerId);
  e.triggerHandlerId = 0;
  e.started = false;
  e.state = msIdle;
  return ecOK;
}

int ModemEngineAddHandler(TModemEngine& e, qp::platform::HWND window) {
  Lock lock(e.lock());
  // New handlers go to the front, so notify reaches the newest handler first.
  e.handlers.insert(e.handlers.begin(), TModemEngine::Handler{window, {}});
  return ecOK;
}

int ModemEngineAddHandler(TModemEngine& e, ModemEventProc proc) {
  Lock lock(e.lock());
  e.handlers.insert(e.handlers.begin(), TModemEngine::Handler{0, std::move(proc)});
  return ecOK;
}

int ModemEngineCancel(TModemEngine& e) {
  Lock lock(e.lock());
  // Cancel acts in states 2 to 6, which takes in the speed wait and the ring wait; in the command
  // and tag-wait states it returns ecModemNotDialing.
  if (!e.started || e.state < msDialing || e.state > msWaitRings) return ecModemNotDialing;
  if (e.state == msWaitRings) {
    removeTimer(e);
    disarm(e, e.responses[mrRing]);
  } else {
    SendModemString(*e.dispatcher, e.commands[mcDialCancel], e.timing.TildeDelay,
                    e.timing.CharDelay);
    // After DialCancel the engine pauses DelayFactor ticks, then drops the call triggers, tags and
    // timer.
    e.dispatcher->WaitTicks(static_cast<std::int32_t>(e.timing.DelayFactor));
    disarmCallResponses(e);
    disarmTags(e, e.errorTags);
    disarmTags(e, e.compressTags);
    removeTimer(e);
  }
  e.state = msIdle;
  e.connectSpeed = 0;
  return ecOK;
}

std::int32_t ModemEngineConnectSpeed(TModemEngine& e) {
  Lock lock(e.lock());
  return e.connectSpeed;
}

int ModemEngineAnswer(TModemEngine& e) {
  Lock lock(e.lock());
  return startCall(e, e.commands[mcAnswer], msAnswering, e.timing.AnswerTimeout);
}

int ModemEngineDial(TModemEngine& e, const std::string& number) {
  Lock lock(e.lock());
  // The dial command is DialCmd, then the number, then DialTerm, e.g. "ATDT" + "123" + "^M".
  return startCall(e, e.commands[mcDial] + number + e.commands[mcDialTerm], msDialing,
                   e.timing.DialTimeout);
}

int ModemEngineSendCommand(TModemEngine& e, const std::string& command) {
  Lock lock(e.lock());
  if (!e.started) return ecModemNotStarted;
  if (e.state != msIdle) return ecModemBusy;
  // OK and ERROR are armed before the command goes out; on any failure endCommand removes whatever
  // was set up.
  int rc = arm(e, e.responses[mrOk], true);
  if (rc >= 0) rc = arm(e, e.responses[mrError], true);
  if (rc >= 0) rc = addTimer(e);
  if (rc >= 0) rc = SendModemString(*e.dispatcher, command, e.timing.TildeDelay, e.timing.CharDelay);
  if (rc >= 0) rc = startTimer(e, static_cast<std::int32_t>(e.timing.CmdTimeout));
  if (rc < 0) {
    endCommand(e);
    return rc;
  }
  e.state = msCommand;
  return ecOK;
}

int ModemEngineWaitRings(TModemEngine& e, int rings) {
  Lock lock(e.lock());
  if (!e.started) return ecModemNotStarted;
  if (e.state != msIdle) return ecModemBusy;
  // A count below 1 is rejected. The timer is only added here: the first RING starts it.
  if (rings < 1) return ecBadArgument;
  int rc = arm(e, e.responses[mrRing], true);
  if (rc >= 0) rc = addTimer(e);
  if (rc < 0) {
    disarm(e, e.responses[mrRing]);
    removeTimer(e);
    return rc;
  }
  e.ringsWanted = e.ringsLeft = rings;
  e.state = msWaitRings;
  return ecOK;
}

std::string ModemEngineLastLine(TModemEngine& e) {
  Lock lock(e.lock());
  return e.lastLine;
}

void ModemEngineTriggerHandler(TModemEngine& e, std::uint32_t message, std::uintptr_t param1) {
  Lock lock(e.lock());
  // An idle engine ignores every trigger message, including stray bytes from the port.
  if (e.state == msIdle) return;
  switch (message) {
    // param1 is a byte count for APW_TRIGGERAVAIL and a trigger handle for the other two messages.
    case APW_TRIGGERAVAIL: return dataAvailable(e, param1);
    case APW_TRIGGERDATA: return dataTrigger(e, static_cast<int>(param1));
    case APW_TRIGGERTIMER: return timerTrigger(e, static_cast<int>(param1));
    default: return;
  }
}

}  // namespace qp::comm
