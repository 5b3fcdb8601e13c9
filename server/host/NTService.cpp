// The service framework: command line, install and delete, the control loop
// between the manager's controls and the worker thread of the body.
#include "server/host/NTService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/ErrorLog.h"
#include "platform/MachineRoot.h"

namespace qp {

namespace {

std::string hex8(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", value);
  return buf;
}

// A switch is exactly two characters, a dash or slash and then a letter: "-i" and "/I" pass, while
// "-in" or "I" do not, and Run raises "Invalid parameter" for them.
bool isSwitchWord(const std::string& word) {
  return word.size() == 2 && (word[0] == '-' || word[0] == '/');
}

// Reads the executable's path from the /proc/self/exe link; when the link cannot be read the
// result is empty, and that empty string goes into the install command or the -N argument as it
// is.
std::string programFileName() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// SIGTERM and SIGINT become a stop control: the signal handler only writes
// to a pipe, a watcher thread turns the byte into HandleControl.
int stopSignalPipe = -1;

// Runs in signal context, so it only writes one non-zero byte to the pipe. Before the watcher has
// set up the pipe, or after it has torn it down, the descriptor is -1 and the signal is dropped.
void onStopSignal(int) {
  if (stopSignalPipe < 0) return;
  char byte = 1;
  ssize_t ignored = ::write(stopSignalPipe, &byte, 1);
  (void)ignored;
}

class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(TNTService& service) {
    // When no pipe can be made, no handler is installed and installed_ stays false. The signals
    // keep their old action and the destructor does nothing.
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    stopSignalPipe = fds_[1];
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGINT, &action, &oldInt_);
    installed_ = true;
    // Byte 1 from the handler becomes a stop control. The zero byte from the destructor, end of
    // file or a read error ends the thread. A read cut short by a signal is simply tried again.
    thread_ = std::thread([this, &service] {
      for (;;) {
        char byte = 0;
        ssize_t n = ::read(fds_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        service.HandleControl(platform::SERVICE_CONTROL_STOP);
      }
    });
  }
  ~StopSignalWatcher() {
    if (!installed_) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    // The pipe is cleared first so a late signal writes nothing, then the zero byte ends the
    // watcher. The join comes before both ends are closed, so the thread never reads a closed
    // descriptor.
    stopSignalPipe = -1;
    char quit = 0;
    ssize_t ignored = ::write(fds_[1], &quit, 1);
    (void)ignored;
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
  std::thread thread_;
};

}  // namespace

// --- ENTException -------------------------------------------------------

ENTException ENTException::CreateCode(uint32_t code) {
  // A code the system has no text for gives just "Error " and the number.
  std::string text = platform::ServiceErrorText(code);
  std::string message = "Error " + std::to_string(code);
  if (!text.empty()) message += " : " + text;
  return ENTException(message, code);
}

ENTException ENTException::CreateLast() { return CreateCode(platform::LastServiceError()); }

void ServiceDebugLog(const std::string& text) {
  // The static mutex keeps appends from the worker, the control loop and the watcher from
  // interleaving. The stream is opened and closed for each line, so a line is written out before
  // any later _Exit.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::ofstream out(platform::machineRoot() / "svc.log", std::ios::app | std::ios::binary);
  out << text << "\n";
}

// --- TNTService -------------------------------------------------------------

TNTService::TNTService(std::string serviceName, std::string displayName)
    : serviceName_(std::move(serviceName)), displayName_(std::move(displayName)) {}

TNTService::~TNTService() {
  if (worker_.joinable()) {
    // A body that never ended was left behind: it still uses this object,
    // so the process ends here rather than free it under the thread.
    std::fflush(nullptr);
    // Destroying a joinable std::thread would call std::terminate. _Exit skips all destructors, so
    // the flush is done by hand. FinishStatus has already set the code to 1 after a timeout.
    std::_Exit(processExitCode_ != 0 ? processExitCode_ : 1);
  }
}

// With no parameters the dispatcher calls ServiceMain. Parameters act in order, so "-L -N" traces
// the run, while "-N -L" sets the trace only after the run has ended.
int TNTService::Run(const std::vector<std::string>& params) {
  if (params.empty()) {
    uint32_t result = platform::StartServiceCtrlDispatcher(
        serviceName_, [this](const std::vector<std::string>& args) { ServiceMain(args); });
    if (result != 0) throw ENTException::CreateLast();
    return processExitCode_;
  }
  for (const auto& param : params) {
    if (!isSwitchWord(param)) throw ENTException("Invalid parameter " + param);
    switch (std::toupper(static_cast<unsigned char>(param[1]))) {
      case 'D':
        Uninstall();
        break;
      case 'I':
        Install();
        break;
      case 'L':
        trace_ = true;
        break;
      case 'N':
        noManager_ = true;
        ServiceMain({programFileName()});
        break;
      default:
        throw ENTException("Unknown switch " + param);
    }
  }
  return processExitCode_;
}

void TNTService::Install() {
  platform::ServiceConfig config;
  config.name = serviceName_;
  config.displayName = displayName_;
  config.startType = platform::SERVICE_AUTO_START;
  config.command = {programFileName()};
  if (platform::CreateService(config) != 0) throw ENTException::CreateLast();
  Installed();
}

void TNTService::Uninstall() {
  if (platform::DeleteService(serviceName_) != 0) throw ENTException::CreateLast();
  Uninstalled();
}

platform::ServiceStatus TNTService::Status() {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

// This returns false at once after a stop, and true only when the deadline passes. For example, a
// stop 500 ms into WaitRunning(2000) returns false at 500 ms. While a pause is requested, the
// function sets parked_ and wakes the control loop so it can report paused, then blocks until a
// continue or a stop.
bool TNTService::WaitRunning(int milliseconds) {
  std::unique_lock<std::mutex> l(lock_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (terminated_) return false;
    if (pauseRequested_) {
      // Paused: the body does no work until it is continued or stopped.
      parked_ = true;
      changed_.notify_all();
      changed_.wait(l, [&] { return !pauseRequested_ || terminated_; });
      parked_ = false;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return true;
    changed_.wait_until(l, deadline);
  }
}

// By default the body beeps on standard error every two seconds until it is stopped.
int TNTService::Execute() {
  while (WaitRunning(2000)) {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
  return 0;
}

void TNTService::SetState(uint32_t state, uint32_t accepted) {
  status_.currentState = state;
  status_.controlsAccepted = accepted;
}

void TNTService::ReportStatus(uint32_t waitHint) {
  std::lock_guard<std::mutex> guard(lock_);
  ReportStatusLocked(waitHint);
}

void TNTService::ReportStatusLocked(uint32_t waitHint) {
  status_.waitHint = waitHint;
  // A non-zero hint advances the checkpoint with each report, and zero resets it. For example,
  // three ReportStatus(1000) calls during start report 1, 2 and 3, and the running report sends 0.
  status_.checkPoint = waitHint != 0 ? status_.checkPoint + 1 : 0;
  // With -N, or before a handler is registered, the status lives only in status_.
  if (noManager_ || !statusHandle_.valid()) return;
  platform::SetServiceStatus(statusHandle_, status_);
}

// Stop and shutdown take away all accepted controls. Continue changes only the state. Any other
// code re-reports the status with the current hint and does not wake the control loop.
void TNTService::HandleControl(uint32_t code) {
  using namespace platform;
  std::lock_guard<std::mutex> guard(lock_);
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetState(SERVICE_STOP_PENDING, 0);
      ReportStatusLocked(1000);
      break;
    case SERVICE_CONTROL_PAUSE:
      SetState(SERVICE_PAUSE_PENDING, 0);
      ReportStatusLocked(1000);
      break;
    case SERVICE_CONTROL_CONTINUE:
      status_.currentState = SERVICE_CONTINUE_PENDING;
      ReportStatusLocked(1000);
      break;
    default:
      ReportStatusLocked(status_.waitHint);
      return;
  }
  controlSignalled_ = true;
  changed_.notify_all();
}

void TNTService::ServiceThreadProc() {
  {
    std::unique_lock<std::mutex> l(lock_);
    // resumed_ is set by the control loop on the first move to running, or by a stop. A stop
    // before that means the body never runs.
    changed_.wait(l, [&] { return resumed_; });
    if (terminated_) {
      // Stopped before the body was let run: it never starts.
      workerDone_ = true;
      changed_.notify_all();
      return;
    }
  }
  int result = 0;
  bool failed = false;
  std::string failure;
  // Exceptions are caught here because one escaping the thread would call std::terminate. The
  // failure is recorded instead.
  try {
    result = Execute();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
  if (failed) {
    std::string line = serviceName_ + ": the service body failed: " + failure;
    TellOperator(line);
    if (trace_) ServiceDebugLog(line);
  }
  // The result is stored under the lock before workerDone_ is set, so ServiceMain reads it only
  // after WorkerEnded has seen the worker finish.
  std::lock_guard<std::mutex> guard(lock_);
  bodyResult_ = result;
  bodyFailed_ = failed;
  workerDone_ = true;
  changed_.notify_all();
}

void TNTService::ControlLoop() {
  using namespace platform;
  constexpr uint32_t kAccepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  std::unique_lock<std::mutex> l(lock_);
  while (!terminated_) {
    // The loop wakes on a control, on the end of the worker, or on a pause whose worker has
    // parked. If the body ends by itself, the loop ends and the service stops.
    changed_.wait(l, [&] {
      return controlSignalled_ || workerDone_ ||
             (status_.currentState == SERVICE_PAUSE_PENDING && parked_);
    });
    if (workerDone_) {
      terminated_ = true;
      break;
    }
    if (controlSignalled_) {
      controlSignalled_ = false;
      if (trace_) ServiceDebugLog("Control request received " + hex8(status_.currentState));
    }
    switch (status_.currentState) {
      case SERVICE_START_PENDING:
      case SERVICE_CONTINUE_PENDING:
        pauseRequested_ = false;
        resumed_ = true;
        SetState(SERVICE_RUNNING, kAccepted);
        ReportStatusLocked(0);
        changed_.notify_all();
        break;
      case SERVICE_STOP_PENDING:
        terminated_ = true;
        pauseRequested_ = false;
        resumed_ = true;
        changed_.notify_all();
        break;
      // The first pass only sets pauseRequested_. The state stays pause pending until the worker
      // parks in WaitRunning and wakes the loop again. A body that never calls WaitRunning leaves
      // the service pause pending.
      case SERVICE_PAUSE_PENDING:
        pauseRequested_ = true;
        changed_.notify_all();
        if (parked_ || workerDone_) {
          SetState(SERVICE_PAUSED, kAccepted);
          ReportStatusLocked(0);
        }
        break;
      default:
        break;
    }
  }
}

bool TNTService::WorkerEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(lock_);
  return changed_.wait_for(l, limit, [&] { return workerDone_; });
}

void TNTService::FinishStatus(uint32_t win32ExitCode, uint32_t specificExitCode) {
  std::lock_guard<std::mutex> guard(lock_);
  SetState(platform::SERVICE_STOPPED, 0);
  status_.win32ExitCode = win32ExitCode;
  status_.serviceSpecificExitCode = specificExitCode;
  processExitCode_ = win32ExitCode == 0 ? 0 : 1;
  ReportStatusLocked(0);
}

void TNTService::ServiceMain(const std::vector<std::string>& args) {
  using namespace platform;
  for (const auto& arg : args) {
    // Under the manager, -L among the start arguments turns tracing on. With -N, args holds only
    // the program path.
    if (isSwitchWord(arg) && std::toupper(static_cast<unsigned char>(arg[1])) == 'L')
      trace_ = true;
  }
  if (trace_) ServiceDebugLog("Service Main Here");
  {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = ServiceStatus{};
    status_.serviceType = SERVICE_WIN32_OWN_PROCESS;
    status_.currentState = SERVICE_START_PENDING;
    // The signalled flag makes the loop's first pass see start pending and report running at once.
    controlSignalled_ = true;
    terminated_ = false;
    resumed_ = false;
    pauseRequested_ = false;
    parked_ = false;
    workerDone_ = false;
    bodyFailed_ = false;
    bodyResult_ = 0;
  }
  // The watcher exists before the worker starts and lasts until ServiceMain returns, so SIGTERM
  // and SIGINT stop the service in both modes.
  StopSignalWatcher stopSignals(*this);
  worker_ = std::thread(&TNTService::ServiceThreadProc, this);

  if (Initialize() && !noManager_) {
    statusHandle_ = RegisterServiceCtrlHandler(
        serviceName_, [this](uint32_t control) { HandleControl(control); });
    ReportStatus(1000);
  }
  // When CanRun is false the loop is skipped, and the block below releases the worker as stopped,
  // so the body never runs.
  if (CanRun()) ControlLoop();

  {
    // Whatever ended the loop, the stop is forced here. terminated_ and resumed_ release a worker
    // that is still waiting to start or is parked in a pause.
    std::lock_guard<std::mutex> guard(lock_);
    SetState(SERVICE_STOP_PENDING, 0);
    ReportStatusLocked(1000);
    terminated_ = true;
    pauseRequested_ = false;
    resumed_ = true;
    changed_.notify_all();
  }
  // The wait is bounded by stopGrace_, which is 20000 ms unless SetStopGrace changed it.
  if (!WorkerEnded(stopGrace_)) {
    std::string line = serviceName_ + ": the service body did not end within " +
                       std::to_string(stopGrace_.count()) + " ms of the stop";
    TellOperator(line);
    if (trace_) ServiceDebugLog(line);
    FinishStatus(ERROR_SERVICE_REQUEST_TIMEOUT, 0);
    return;  // the worker stays joinable: the destructor ends the process
  }
  worker_.join();
  // A throwing body reports specific code 1, and a non-zero result reports that value.
  // processExitCode_ becomes 1 for either.
  if (bodyFailed_) FinishStatus(ERROR_SERVICE_SPECIFIC_ERROR, 1);
  else if (bodyResult_ != 0)
    FinishStatus(ERROR_SERVICE_SPECIFIC_ERROR, static_cast<uint32_t>(bodyResult_));
  else FinishStatus(0, 0);
}

}  // namespace qp
