// The incoming-fax service's thread, and the start and stop routines that
// own it.
#include "server/faxin/InFaxServer.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/LogWriter.h"
#include "base/Settings.h"
#include "platform/WindowMessages.h"
#include "server/faxin/FaxMailer.h"
#include "server/faxin/InFaxModule.h"
#include "server/host/ServerControl.h"

namespace qp {

namespace {

using namespace std::chrono_literals;

// Posted to the service thread: end the service.
constexpr platform::UINT kServiceEndMsg = platform::WM_APP + 0x4631;

// Preparing the modem may take a while; a stop ends a call under way
// (hang-up included) and the mailer's current mail.
constexpr auto kStartBound = 90s;
constexpr auto kStopBound = kInFaxStopBound;
constexpr auto kLockBound = kStartBound + kStopBound;
constexpr auto kMailerGrace = 15s;

void faxLog(const std::string& text) { WriteLog(kLogFAX, text); }

// One run of the service, from START to its end.
struct ServiceRun {
  std::thread thread;
  std::promise<platform::ThreadId> started;  // the thread's id, once Start has run
  std::promise<void> ended;
  std::shared_future<platform::ThreadId> startedResult = started.get_future().share();
  std::shared_future<void> endedResult = ended.get_future().share();
  bool endRequested = false;
  std::string failure;  // why the start failed (given before the start's result)

  bool Ended() const { return endedResult.wait_for(0s) == std::future_status::ready; }
};

void runService(ServiceRun& run) {
  const platform::ThreadId self = platform::GetCurrentThreadId();
  TFaxMailer mailer(FaxOutboxFolder());
  std::unique_ptr<TInFaxModule> module;
  bool running = false;
  try {
    module = std::make_unique<TInFaxModule>(
        FaxFolder(), [&mailer](const ReceivedFax& fax) { mailer.Post(fax); },
        [self] { platform::PostThreadMessage(self, kServiceEndMsg, 0, 0); });
    run.failure = module->Start();
    running = run.failure.empty();
  } catch (const std::exception& e) {
    run.failure = e.what();
    faxLog(run.failure);
  }
  InFaxRunning = running;
  run.started.set_value(self);
  if (running) {
    mailer.Start();
    platform::MSG msg;
    while (platform::GetMessage(&msg) > 0) {
      if (msg.hwnd == 0 && msg.message == kServiceEndMsg) break;
      platform::DispatchMessage(msg);
    }
    module->Stop();
  }
  module.reset();
  InFaxRunning = false;
  mailer.Stop(kMailerGrace);
  run.ended.set_value();
}

struct Service {
  std::timed_mutex lock;  // START, STOP and the shutdown, from any thread
  std::unique_ptr<ServiceRun> current;

  ~Service() {
    // Program end without a shutdown: the thread must not outlive us.
    if (current && current->thread.joinable()) {
      if (EndRun(5s)) return;
      // The thread goes on using its run until the process is gone.
      current->thread.detach();
      (void)current.release();
    }
  }

  // Asks the run to end (once) and waits at most grace; true when it
  // ended (its thread is then joined and forgotten).
  bool EndRun(std::chrono::milliseconds grace) {
    if (!current) return true;
    if (!current->endRequested &&
        current->startedResult.wait_for(grace) == std::future_status::ready) {
      platform::PostThreadMessage(current->startedResult.get(), kServiceEndMsg, 0, 0);
      current->endRequested = true;
    }
    if (current->endedResult.wait_for(grace) != std::future_status::ready) return false;
    current->thread.join();
    current.reset();
    return true;
  }
};

// A run that has given its start's result and is not running: its start
// failed or it is ending, and only tidies up.  A START waits for it rather
// than being refused as if a start were under way.
bool Ending(const ServiceRun& run) {
  return run.startedResult.wait_for(0s) == std::future_status::ready && !InFaxRunning.load();
}

Service& service() {
  static Service instance;
  return instance;
}

// Takes the service's lock within its bound; false (logged, and the line
// given in failure) when another START or STOP holds it longer.
bool lockService(std::unique_lock<std::timed_mutex>& guard, const std::string& command,
                 std::string& failure) {
  if (guard.try_lock_for(kLockBound)) return true;
  failure = command + " ignored: the Incoming Fax Server is busy starting or stopping.";
  faxLog(failure);
  return false;
}

// Logs a failure of START and gives it back.
std::string startFailed(const std::string& failure) {
  faxLog(failure);
  return failure;
}

}  // namespace

std::string FaxFolder() { return settings().DataPath + "Faxes"; }

std::string FaxOutboxFolder() { return FaxFolder() + "/Outbox"; }

std::string StartInFaxServer() {
  Service& s = service();
  std::unique_lock guard(s.lock, std::defer_lock);
  std::string failure;
  if (!lockService(guard, "START", failure)) return failure;
  if (s.current && !s.current->Ended() && !(Ending(*s.current) && s.EndRun(kStopBound))) {
    return startFailed(InFaxRunning.load() ? "START ignored: the Incoming Fax Server is already running."
                                           : "START ignored: the Incoming Fax Server is still starting.");
  }
  s.EndRun(0ms);  // joins a run that ended by itself
  auto run = std::make_unique<ServiceRun>();
  try {
    run->thread = std::thread(runService, std::ref(*run));
  } catch (const std::exception& e) {
    return startFailed(std::string("The Incoming Fax Server's thread could not be started: ") + e.what());
  }
  if (run->startedResult.wait_for(kStartBound) != std::future_status::ready) {
    failure = startFailed("The Incoming Fax Server did not finish starting in time.");
  } else {
    failure = run->failure;
  }
  s.current = std::move(run);
  return failure;
}

void StartInFaxServerOrRaise() {
  std::string failure = StartInFaxServer();
  if (!failure.empty()) throw EServerNotStarted(failure);
}

void StopInFaxServer() {
  Service& s = service();
  std::unique_lock guard(s.lock, std::defer_lock);
  std::string failure;
  if (!lockService(guard, "STOP", failure)) return;
  if (!s.EndRun(kStopBound)) faxLog("The Incoming Fax Server did not stop in time.");
}

bool JoinInFaxServer(std::chrono::milliseconds grace) {
  Service& s = service();
  std::unique_lock guard(s.lock, std::defer_lock);
  if (!guard.try_lock_for(grace)) return false;
  return s.EndRun(grace);
}

}  // namespace qp
