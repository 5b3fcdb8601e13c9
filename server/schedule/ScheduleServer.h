// The schedule server: one thread that runs the Internet passes.  On the
// scheduled days inside the daily window, and at once whenever CheckNow or
// SendNow is raised (admin "ISPSRV CHECKNOW", urgent SMTP mail), a pass
// stops the incoming-fax service when it runs, raises the dial-up link,
// sends the queued outgoing mail, collects the remote POP3 mail and takes
// the link down; between passes the thread waits the configured interval.
//
// A stop request ends every wait at once, those of a pass under way as
// well: the pass's connections see the request and give up their waits,
// the pass skips what it has not begun (the mail stays queued, the remote
// mail stays with the provider), and the thread ends within a moment.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "server/schedule/DialLink.h"
#include "server/schedule/ScheduleWindow.h"

namespace qp {

// What a pass does; the program's own work unless a test puts in another.
struct TInternetWork {
  std::function<void()> sendOutgoingMail;
  std::function<void()> pollISPMailboxes;
};

// The outbound delivery and the ISP poller.
TInternetWork ProgramInternetWork();

class TScheduleThread;

class TScheduleServer {
 public:
  static constexpr std::chrono::milliseconds kIdleSleep{2000};
  static constexpr std::chrono::milliseconds kWaitStep{1000};
  // How long a pass waits for the incoming-fax service to stop.
  static constexpr std::chrono::seconds kFaxStopBound{30};
  // How long the destructor waits for a thread still in a pass; after it
  // the thread is left to the process end (it holds a share of its state).
  static constexpr std::chrono::milliseconds kLastWait{1000};

  // Clears the stop request and starts the thread at once.
  TScheduleServer(TInternetWork work, TScheduleClock clock = LocalScheduleMoment);
  // Asks the thread to end and joins it (see kLastWait).
  ~TScheduleServer();
  TScheduleServer(const TScheduleServer&) = delete;
  TScheduleServer& operator=(const TScheduleServer&) = delete;

  // Sets the stop request and wakes the thread; does not wait.
  void Stop();
  // Waits at most grace for the thread; true when it has ended.
  bool Join(std::chrono::milliseconds grace);
  // Passes that did their Internet work, and cycles run.
  int Passes() const;
  int Cycles() const;
  // Times the thread has gone to sleep between cycles: a cycle with no pass
  // to run, a cycle that failed, or the interval after a pass (none when the
  // interval is 0).  Counted before the sleep begins.
  int Rests() const;

 private:
  std::shared_ptr<TScheduleThread> state_;
  std::thread thread_;
};

// The program's schedule server: StartScheduleServer clears the stop
// request and starts the thread (a thread of an earlier start that is
// still running is joined first); StopScheduleServer sets the request and
// returns at once; JoinScheduleServer waits for the thread within grace.
void StartScheduleServer();
void StopScheduleServer();
bool JoinScheduleServer(std::chrono::milliseconds grace);

}  // namespace qp
