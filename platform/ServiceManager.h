// The service manager: installed services, their status and their controls,
// shared by every process of the machine without a daemon.
//
// Each service is a folder under <root>/services/ (its name folded to lower
// case, since service names match without regard to case) holding
//   config   name, display name, start type and command words;
//   status   the last status the service reported, with the process id and
//            the process start time of the service process;
//   output.log  standard output and error of the service process.
// Both files are replaced atomically (written aside, then renamed).
// Creating, deleting and starting hold an exclusive lock on
// <root>/services/.lock, the stand-in for the locked service database.
//
// StartService runs the command as a detached process (new session, parent
// init) and records it start-pending.  The process connects through
// StartServiceCtrlDispatcher: it listens on a local socket named after the
// service folder, a dispatcher thread receives each control and calls the
// handler registered with RegisterServiceCtrlHandler, and SetServiceStatus
// writes the status file.  A status whose process has died (or whose process
// id now names another process) reads as stopped.
//
// Every call returns an error code of the Windows numbering (0 = success) and
// leaves it as the calling thread's last service error; ServiceErrorText
// gives the system text of a code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qp::platform {

// States.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Controls.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Controls accepted.
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

// Service type and start types.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;

// Error codes of the layer.
constexpr uint32_t ERROR_SUCCESS_CODE = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr uint32_t ERROR_INVALID_NAME_CODE = 123;
constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_NO_THREAD = 1054;
constexpr uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

struct ServiceStatus {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  uint32_t startType = SERVICE_DEMAND_START;
  // The program and its arguments; the first word is the program's path.
  std::vector<std::string> command;
};

// The system text of an error code ("The specified service already
// exists."); empty when the code has no text.
std::string ServiceErrorText(uint32_t code);

// The last error code a call of this layer left on the calling thread.
uint32_t LastServiceError();

// --- the manager side --------------------------------------------------

uint32_t CreateService(const ServiceConfig& config);
// Deletes the service; a service whose process still runs is marked for
// deletion and goes when it stops.
uint32_t DeleteService(const std::string& name);
uint32_t QueryServiceConfig(const std::string& name, ServiceConfig& config);
// The service's status; a dead service process reads as stopped with
// ERROR_PROCESS_ABORTED unless it reported stopped itself.
uint32_t QueryServiceStatus(const std::string& name, ServiceStatus& status);
// The process id of a live service process, 0 when none.
pid_t ServiceProcessId(const std::string& name);
// Runs the service's command as a detached process, with args after the
// command's own words, and records it start-pending.
uint32_t StartService(const std::string& name,
                      const std::vector<std::string>& args = {});
// Sends a control to the service's handler and returns the status after it.
uint32_t ControlService(const std::string& name, uint32_t control,
                        ServiceStatus& status);

// --- the service process side ----------------------------------------------

// The service's main routine: called on a new thread with the service's
// name followed by the start arguments.
using ServiceMainFunction = std::function<void(const std::vector<std::string>& args)>;
using ServiceControlHandler = std::function<void(uint32_t control)>;

// Connects this process, started by StartService, to the manager: runs main
// on a new thread and handles controls on the calling thread until the
// service reports stopped and main has returned.  Fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the manager did not start
// this process as that service.
uint32_t StartServiceCtrlDispatcher(const std::string& name,
                                    ServiceMainFunction main);

// Handle through which a service reports its status.
class ServiceStatusHandle {
 public:
  ServiceStatusHandle() = default;
  bool valid() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  friend ServiceStatusHandle RegisterServiceCtrlHandler(const std::string&,
                                                        ServiceControlHandler);
  explicit ServiceStatusHandle(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Registers the control handler of a service whose dispatcher runs in this
// process.  An invalid handle (last error set) when none runs.
ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name,
                                               ServiceControlHandler handler);

// Writes the service's status; a stopped status ends the dispatcher.
uint32_t SetServiceStatus(const ServiceStatusHandle& handle,
                          const ServiceStatus& status);

}  // namespace qp::platform
