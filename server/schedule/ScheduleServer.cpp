// The schedule server's thread and its passes.
#include "server/schedule/ScheduleServer.h"

#include <memory>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "base/ErrorLog.h"
#include "server/host/ServerControl.h"
#include "server/outbound/OutboundDelivery.h"
#include "server/poller/IspPoller.h"

namespace qp {

TInternetWork ProgramInternetWork() { return {&SendOutgoingMail, &PollISPMailboxes}; }

// What the schedule thread works with; the thread holds a share of it, so
// a thread left running at the process end still finds it.
class TScheduleThread {
 public:
  TScheduleThread(TInternetWork work, TScheduleClock clock) : work_(std::move(work)), clock_(std::move(clock)) {}
  void Execute();
  void Stop();
  bool WaitEnded(std::chrono::milliseconds grace);
  // Read by TScheduleServer from other threads, hence atomic.
  std::atomic<int> passes{0};
  std::atomic<int> cycles{0};
  std::atomic<int> rests{0};

 private:
  void Cycle();
  void InternetWork();
  void StopInFaxService();
  void WaitInterval(long intervalMillis);
  // Sleeps up to span; false when the stop request ended the sleep.
  bool Sleep(std::chrono::milliseconds span);
  static bool StopRequested() { return ScheduleStopRequest.load(); }

  TInternetWork work_;
  TScheduleClock clock_;
  TDialLink link_;
  // Guarded by mutex_; wake_ serves both the sleeps that wait for a stop and WaitEnded, so every
  // notify is notify_all.
  bool ended_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
};

TScheduleServer::TScheduleServer(TInternetWork work, TScheduleClock clock)
    : state_(std::make_shared<TScheduleThread>(std::move(work), std::move(clock))) {
  // Cleared before the thread starts, so a stop left over from an earlier run does not end this
  // one at once.
  ScheduleStopRequest = false;
  // The lambda keeps its own share of the state, so a detached thread never outlives what it uses.
  thread_ = std::thread([state = state_] { state->Execute(); });
}

TScheduleServer::~TScheduleServer() {
  state_->Stop();
  if (!thread_.joinable()) return;
  // The stop request is set first, so a thread in a sleep wakes at once; only a thread still
  // inside a pass can take longer than kLastWait.
  if (state_->WaitEnded(kLastWait)) {
    thread_.join();
    return;
  }
  WriteLog(kLogISP, "The schedule server is still in a pass; it is left to the end of the process.");
  thread_.detach();
}

void TScheduleServer::Stop() { state_->Stop(); }

int TScheduleServer::Passes() const { return state_->passes.load(); }
int TScheduleServer::Cycles() const { return state_->cycles.load(); }
int TScheduleServer::Rests() const { return state_->rests.load(); }

bool TScheduleServer::Join(std::chrono::milliseconds grace) {
  if (!state_->WaitEnded(grace)) return false;
  // A thread never joins itself, which std::thread would refuse.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

void TScheduleThread::Stop() {
  {
    // Because the request is set under the mutex, a Sleep that is between testing its predicate
    // and blocking cannot miss the notify.
    std::lock_guard<std::mutex> guard(mutex_);
    ScheduleStopRequest = true;
  }
  wake_.notify_all();
}

bool TScheduleThread::WaitEnded(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> guard(mutex_);
  // True only when ended_ became set within grace.
  return wake_.wait_for(guard, grace, [this] { return ended_; });
}

bool TScheduleThread::Sleep(std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> guard(mutex_);
  // wait_for gives the predicate's value, so Sleep is false exactly when the stop request ended
  // the wait or was already set.
  return !wake_.wait_for(guard, span, [] { return StopRequested(); });
}

void TScheduleThread::Execute() {
  const int startDelay = RegReadInteger("ISP", "Start Delay", 5);
  // A stop during the start delay ends the delay, and the loop below then never runs.
  if (startDelay > 0) Sleep(std::chrono::milliseconds(startDelay));
  while (!StopRequested()) {
    ++cycles;
    try {
      Cycle();
    } catch (const std::exception& e) {
      WriteLog(kLogISP, e.what());
      // A cycle that failed before its wait must not spin.
      ++rests;
      Sleep(TScheduleServer::kIdleSleep);
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
}

void TScheduleThread::Cycle() {
  const TScheduleSettings schedule = ReadScheduleSettings();
  // A pending CheckNow or SendNow runs a pass outside the window too.
  const bool active = IsPassActive(schedule, clock_());
  if (!active && !CheckNow.load() && !SendNow.load()) {
    ++rests;
    Sleep(TScheduleServer::kIdleSleep);
    return;
  }
  const long interval = IntervalMillis(schedule.freqHour, schedule.freqMin, schedule.freqSec);
  if (settings().ISPServerOn.load() != 1) {
    // No pass while the Internet work is off: a pending CHECKNOW waits for
    // it to be switched on, and the thread rests meanwhile instead of
    // deciding again at once, over and over.
    SendNow = false;
    ++rests;
    Sleep(TScheduleServer::kIdleSleep);
    return;
  }
  try {
    InternetWork();
  } catch (const std::exception& e) {
    WriteLog(kLogISP, e.what());
  }
  // SendNow is cleared after the pass; CheckNow is cleared at its start, in InternetWork.
  SendNow = false;
  WaitInterval(interval);
}

void TScheduleThread::InternetWork() {
  // Cleared first, so a CHECKNOW raised during the pass ends the following interval wait and
  // starts another pass.
  CheckNow = false;
  ++passes;
  if (InFaxRunning.load()) StopInFaxService();
  // A failed dial raises EScheduleServer, which skips both steps and the hang-up; Cycle logs it
  // and still waits the interval.
  link_.DialISP(RegReadString("RAS", "Entry"), RegReadString("RAS", "RASUser"),
                RegReadString("RAS", "Password"), RegReadString("RAS", "RASDomain"));
  // Each step is skipped on StopAll or a stop request, and its errors are logged so that the next
  // step and the hang-up still run.
  if (!StopAll.load() && !StopRequested()) {
    WriteLog(kLogISP, "Checking for outgoing mail");
    try {
      if (work_.sendOutgoingMail) work_.sendOutgoingMail();
    } catch (const std::exception& e) {
      WriteLog(kLogISP, std::string("Error sending mail: ") + e.what());
    }
    WriteLog(kLogISP, "End checking for outgoing mail.");
  }
  if (!StopAll.load() && !StopRequested()) {
    WriteLog(kLogISP, "Checking for incoming mail...");
    try {
      if (work_.pollISPMailboxes) work_.pollISPMailboxes();
    } catch (const std::exception& e) {
      WriteLog(kLogISP, std::string("Error retrieving mail: ") + e.what());
    }
    WriteLog(kLogISP, "End checking for incoming mail.");
  }
  link_.HangUpISP();
}

// The incoming-fax service is stopped through its entry in the host's
// registry of servers; a service that does not end within the bound is
// logged and the pass goes on.
void TScheduleThread::StopInFaxService() {
  StopServer(ServerId::InFax);
  const auto deadline = std::chrono::steady_clock::now() + TScheduleServer::kFaxStopBound;
  // InFaxRunning is polled every kWaitStep; a stop request ends the wait without a log line.
  while (InFaxRunning.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      WriteLog(kLogISP, "The incoming-fax service did not stop in time; the pass goes on.");
      return;
    }
    if (!Sleep(TScheduleServer::kWaitStep)) return;
  }
}

void TScheduleThread::WaitInterval(long intervalMillis) {
  const auto started = std::chrono::steady_clock::now();
  const auto interval = std::chrono::milliseconds(intervalMillis);
  // Counted once per interval wait, however many steps it sleeps.
  if (interval.count() > 0) ++rests;
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= interval || StopRequested()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(interval - elapsed);
    // The Sleep predicate only sees the stop request, so CheckNow and SendNow are noticed at the
    // end of each step of at most kWaitStep; for example, a 2500 ms interval sleeps 1000, 1000 and
    // 500 ms.
    if (!Sleep(std::min<std::chrono::milliseconds>(TScheduleServer::kWaitStep, left))) return;
    if (CheckNow.load() || SendNow.load()) return;
  }
}

namespace {

// instanceLock guards instance, not the server's own state.
std::mutex instanceLock;
std::unique_ptr<TScheduleServer> instance;

}  // namespace

void StartScheduleServer() {
  std::unique_ptr<TScheduleServer> previous;
  {
    std::lock_guard<std::mutex> guard(instanceLock);
    previous = std::move(instance);
  }
  // Reset outside the lock and before the new server exists: the old destructor sets the stop
  // request, which must happen before the new constructor clears it, or the new thread would stop
  // at once.
  previous.reset();  // ends and joins a thread of an earlier start
  std::lock_guard<std::mutex> guard(instanceLock);
  instance = std::make_unique<TScheduleServer>(ProgramInternetWork());
}

void StopScheduleServer() {
  std::lock_guard<std::mutex> guard(instanceLock);
  if (instance) {
    instance->Stop();
  } else {
    ScheduleStopRequest = true;
  }
}

bool JoinScheduleServer(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> guard(instanceLock);
  // When no server was started, it counts as ended.
  if (!instance) return true;
  // Joined while instanceLock is held, so a StartScheduleServer waits until this returns.
  return instance->Join(grace);
}

}  // namespace qp
