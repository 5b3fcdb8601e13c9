// TNTService runs the program as a service of the service manager: it
// installs and deletes the service, connects to the manager's dispatcher,
// runs the service body (Execute) on a worker thread, reports the service
// states and turns stop, pause and continue controls into actions on that
// thread.  It can also run the body without the manager ("-N") and trace to
// the file svc.log in the machine root ("-L").
//
// A thread cannot be frozen from outside here, so pausing works through the
// body's wait: while the service is paused, WaitRunning does not return, and
// the state "paused" is reported only once the body sits in that wait.  The
// wait for the worker thread after a stop is bounded; a body that does not
// end in time, or one that throws, ends the service as stopped with a
// non-zero exit code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "platform/ServiceManager.h"

namespace qp {

// An error of the service manager: "Error %d : %s" with the system's text,
// or "Error %d" when the code has none.  Also the family of the command-line
// errors of TNTService.Run.
class ENTException : public Exception {
 public:
  explicit ENTException(const std::string& message, uint32_t code = 0)
      : Exception(message), code_(code) {}
  static ENTException CreateCode(uint32_t code);
  // From the calling thread's last service-manager error.
  static ENTException CreateLast();
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// Appends text as a line to the trace file svc.log in the machine root.
void ServiceDebugLog(const std::string& text);

class TNTService {
 public:
  TNTService(std::string serviceName, std::string displayName);
  virtual ~TNTService();
  TNTService(const TNTService&) = delete;
  TNTService& operator=(const TNTService&) = delete;

  // Acts on the command line (the words after the program name): none
  // connects to the dispatcher; "-I" installs, "-D" deletes, "-L" traces,
  // "-N" runs the service without the manager.  Raises ENTException for
  // manager errors and bad parameters.  Returns the process exit code.
  int Run(const std::vector<std::string>& params);

  // Waits up to the given time and returns true while the service has not
  // been told to stop.  Returns at once on a stop; does not return while the
  // service is paused.
  bool WaitRunning(int milliseconds);

  void Install();
  void Uninstall();

  // The whole life of the service: status, worker thread, control loop,
  // bounded wait for the worker, final status.
  void ServiceMain(const std::vector<std::string>& args);
  // A control from the manager (or, with -N, from SIGTERM/SIGINT).
  void HandleControl(uint32_t code);
  void ReportStatus(uint32_t waitHint);

  const std::string& ServiceName() const { return serviceName_; }
  const std::string& DisplayName() const { return displayName_; }
  bool Trace() const { return trace_; }
  platform::ServiceStatus Status();
  // The exit code the service ended with (0 when it ended normally).
  int ExitCode() const { return processExitCode_; }

  // How long a stop waits for the body before the service is reported
  // stopped anyway.
  void SetStopGrace(std::chrono::milliseconds grace) { stopGrace_ = grace; }

 protected:
  virtual bool Initialize() { return true; }
  virtual bool CanRun() { return true; }
  // The service body; its value becomes the service's exit code.
  virtual int Execute();
  virtual void Installed() {}
  virtual void Uninstalled() {}

 private:
  void ServiceThreadProc();
  void ControlLoop();
  void SetState(uint32_t state, uint32_t accepted);
  void ReportStatusLocked(uint32_t waitHint);
  void FinishStatus(uint32_t win32ExitCode, uint32_t specificExitCode);
  bool WorkerEnded(std::chrono::milliseconds limit);

  std::string serviceName_;
  std::string displayName_;
  bool noManager_ = false;
  bool trace_ = false;
  std::chrono::milliseconds stopGrace_{20000};

  std::mutex lock_;
  std::condition_variable changed_;
  platform::ServiceStatus status_;
  platform::ServiceStatusHandle statusHandle_;
  bool terminated_ = false;
  bool controlSignalled_ = false;  // the auto-reset control event
  bool resumed_ = false;           // the worker may run
  bool pauseRequested_ = false;
  bool parked_ = false;            // the worker sits in WaitRunning, paused
  bool workerDone_ = false;
  bool bodyFailed_ = false;
  int bodyResult_ = 0;
  int processExitCode_ = 0;
  std::thread worker_;
};

}  // namespace qp
