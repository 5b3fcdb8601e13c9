// Steps that the receive and the send state procedures take alike: the
// shape of their state tables, which trigger calls they serve, the status
// notification on the status timer, arming the reply timer, and taking the
// modem's characters apart into response lines and Class 1 frames.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "comm/fax/FaxRecords.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

// How the pass loop of a state procedure treats a state; a state has any
// number of these.
enum StateTrait : std::uint8_t {
  // Reads the modem's response lines before its action runs, and a reply
  // timer that fires in it is a time-out.
  kAwaitsLine = 1 << 0,
  // The next pass follows at once, without waiting for an event.
  kRepeatsAtOnce = 1 << 1,
  // Takes the modem's characters itself (page data, a training check, the
  // start of data): characters that wait are read in another pass.
  kReadsCharacters = 1 << 2,
  // An "ERROR" line is an answer the state handles, not a failure.
  kErrorIsAnswer = 1 << 3,
  // A hang-up report is an answer the state handles, not a failure.
  kHangupIsAnswer = 1 << 4,
};

// The part of the session a state belongs to: the steps both classes take
// (waiting, dialling, page data, the end), and the Class 1 and the
// Class 2/2.0 halves.  Each phase has its own step procedure.
enum class StatePhase : std::uint8_t {
  Session,
  Page,
  Class1Call,
  Class1Training,
  Class1PostPage,
  Class2Call,
  Class2PostPage,
};

// One state's row of an engine's state table.
template <class State>
struct StateRow {
  State Id{};
  StatePhase Phase = StatePhase::Session;
  std::uint8_t Traits = 0;
};

// The rows of a state table indexed by state; a state without a row has
// no traits, and no step procedure acts on it.
template <class State, std::size_t N>
constexpr std::array<StateRow<State>, 256> IndexStates(const StateRow<State> (&rows)[N]) {
  std::array<StateRow<State>, 256> byState{};
  for (const StateRow<State>& row : rows) byState[row.Id] = row;
  return byState;
}

// Whether a call of the state procedure is for this session: the message
// that announces data counts as a call without trigger (trigger is set to
// 0); other triggers than the session's own are not.
bool AcceptsTrigger(const AbstractFaxData& fax, std::uint32_t message, std::uintptr_t& trigger);
// Whether a call of the state procedure runs the session at all: it needs
// the port and a session not yet finished, prepared unless the user
// aborts, and a trigger it accepts.
bool EntersSession(const AbstractFaxData& fax, bool finished, std::uint32_t message,
                   std::uintptr_t& trigger);
// Sends the status notification when the status timer fired or a status
// change asks for one, and re-arms the status timer; true when the call
// was the status timer's alone.
bool ReportStatus(FaxEngine& engine, std::uintptr_t trigger);
// Marks the session as ended by the user (status, last error).
void NoteUserAbort(FaxEngine& engine);
// Arms the reply timer trigger and its software copy.
void ArmReplyTimer(FaxEngine& engine, std::int32_t ticks);
bool Contains(const std::string& text, const std::string& what);

// The head of every round of a state procedure: the user's abort moves the
// session to abortState (the message is used up); otherwise the status
// timer and asked-for status notifications are served.  True when the
// call was the status timer's alone and the round ends here.
template <class Record>
bool TakeAbortOrStatus(Record& r, decltype(Record::State) abortState, std::uint32_t& message,
                       std::uintptr_t trigger) {
  if (message != kFaxUserAbortMsg) return ReportStatus(r, trigger);
  message = 0;
  NoteUserAbort(r);
  r.UserAbort = true;
  r.State = abortState;
  NotifyFaxStatus(r, false, false);
  return false;
}

// One call of a state procedure: the passes run under the record's lock
// (none while a prepare talks to the modem); a session that ended in them
// is finished last, once the record is let go, since the component may
// start the next session as soon as it learns of the finish.
//
// dispatching is the port when the port delivered the call.  Its dispatch
// thread, the only one that reads the device, must not simply block
// while another thread runs a step (the component's cancel, whose hang-up
// waits for the modem's "OK"): it reads the modem's answer in while it
// waits for the record, or the step would wait for its full time-out.
template <class Record, class Passes>
void RunStateProcedure(Record& r, Passes passes, TQkBaseDispatcher* dispatching = nullptr) {
  if (r.Preparing) return;
  std::unique_lock guard(r.Lock, std::defer_lock);
  if (dispatching == nullptr) {
    guard.lock();
  } else {
    while (!guard.try_lock()) {
      dispatching->ReadWhileHandling();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  passes();
  if (!std::exchange(r.FinishDue, false)) return;
  guard.unlock();
  NotifyFaxFinish(r);
}

// Marks a prepare under way for its lifetime.
class PreparingScope {
 public:
  explicit PreparingScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~PreparingScope() { flag_ = false; }
  PreparingScope(const PreparingScope&) = delete;
  PreparingScope& operator=(const PreparingScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

enum class ModemInput { None, Line, Frame };
// Feeds one character of the modem into the response: Frame when it ended
// a Class 1 frame (DLE ETX, a doubled DLE being data), Line with the
// trimmed, non-empty line when it ended one (the response is emptied).
ModemInput FeedModemChar(ModemFaxData& modem, char c, std::string& line);

// Reads the modem's waiting characters while the state stays: true with
// the next response line in line.  Each Class 1 frame on the way goes to
// takeFrame, which returns false to end the reading.
template <class Record, class TakeFrame>
bool ReadModemLine(Record& r, std::string& line, TakeFrame takeFrame) {
  TQkBaseDispatcher& port = *r.Fax->Port;
  const auto before = r.State;
  char c = 0;
  while (r.State == before && port.CharReady() && port.GetChar(c) == 0) {
    ModemInput input = FeedModemChar(*r.Modem, c, line);
    if (input == ModemInput::Line) return true;
    if (input == ModemInput::Frame && !takeFrame()) return false;
  }
  return false;
}

}  // namespace qp::comm
