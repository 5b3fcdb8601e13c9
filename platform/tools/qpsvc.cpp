// qpsvc: the administrator's view of the service manager.
//
//   qpsvc query NAME              state, controls accepted, exit codes, pid
//   qpsvc config NAME             display name, start type, command
//   qpsvc start NAME [ARG...]     starts the service with the arguments
//   qpsvc stop|pause|continue|interrogate NAME
//                                 sends the control, prints the new state
//   qpsvc delete NAME
//
// The machine root is $QUILLPOST_ROOT.  Exit status 0 on success, else the
// Windows error code (capped at 255) with its text on standard error.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"

using namespace qp::platform;

namespace {

// Maps a state code to its label, with "UNKNOWN" for any other value; printStatus prints both the
// number and the label, so an unmatched code still shows up.
const char* stateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// Only three start types have names; config prints any other value as its number followed by
// "UNKNOWN".
const char* startTypeName(uint32_t type) {
  switch (type) {
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "UNKNOWN";
  }
}

// Prints "Error N", adding " : text" only when ServiceErrorText gives a non-empty string. The exit
// status is capped because a process exit status holds only 8 bits: code 5 exits 5, code 1060
// exits 255.
int fail(uint32_t code) {
  std::cerr << "Error " << code;
  std::string text = ServiceErrorText(code);
  if (!text.empty()) std::cerr << " : " << text;
  std::cerr << "\n";
  return code > 255 ? 255 : static_cast<int>(code);
}

// The PID comes from a separate ServiceProcessId call by name, not from the status record passed
// in.
void printStatus(const std::string& name, const ServiceStatus& status) {
  std::cout << "SERVICE_NAME: " << name << "\n"
            << "STATE: " << status.currentState << " " << stateName(status.currentState) << "\n"
            << "CONTROLS_ACCEPTED: " << status.controlsAccepted << "\n"
            << "WIN32_EXIT_CODE: " << status.win32ExitCode << "\n"
            << "SERVICE_EXIT_CODE: " << status.serviceSpecificExitCode << "\n"
            << "CHECKPOINT: " << status.checkPoint << "\n"
            << "WAIT_HINT: " << status.waitHint << "\n"
            << "PID: " << ServiceProcessId(name) << "\n";
}

int usage() {
  std::cerr << "usage: qpsvc query|config|start|stop|pause|continue|interrogate|delete NAME "
               "[ARG...]\n";
  return 87;
}

// Returns 0 when the command names no control; main takes 0 to mean "not a control command" and
// falls through to usage.
uint32_t controlOf(const std::string& command) {
  if (command == "stop") return SERVICE_CONTROL_STOP;
  if (command == "pause") return SERVICE_CONTROL_PAUSE;
  if (command == "continue") return SERVICE_CONTROL_CONTINUE;
  if (command == "interrogate") return SERVICE_CONTROL_INTERROGATE;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every command needs NAME, so fewer than two words after the program name goes straight to
  // usage.
  if (argc < 3) return usage();
  std::string command = argv[1];
  std::string name = argv[2];
  ServiceStatus status;

  if (command == "query") {
    // Each service call returns 0 on success and an error code otherwise; fail turns that code
    // into the exit status.
    if (uint32_t error = QueryServiceStatus(name, status)) return fail(error);
    printStatus(name, status);
    return 0;
  }
  if (command == "config") {
    ServiceConfig config;
    if (uint32_t error = QueryServiceConfig(name, config)) return fail(error);
    std::cout << "SERVICE_NAME: " << config.name << "\n"
              << "DISPLAY_NAME: " << config.displayName << "\n"
              << "START_TYPE: " << config.startType << " " << startTypeName(config.startType)
              << "\n";
    for (const auto& word : config.command) std::cout << "COMMAND: " << word << "\n";
    return 0;
  }
  if (command == "start") {
    // These are the words after NAME, empty when there are none: "qpsvc start X a b" passes {"a",
    // "b"}.
    std::vector<std::string> args(argv + 3, argv + argc);
    if (uint32_t error = StartService(name, args)) return fail(error);
    // StartService fills no status, so a fresh query gets the state the manager reports right
    // after the start.
    if (uint32_t error = QueryServiceStatus(name, status)) return fail(error);
    printStatus(name, status);
    return 0;
  }
  // A successful delete prints nothing and exits 0.
  if (command == "delete") {
    if (uint32_t error = DeleteService(name)) return fail(error);
    return 0;
  }
  // This test comes after the named commands, so "query", "config", "start" and "delete" never
  // reach it. Extra words after NAME are ignored for every command except start.
  if (uint32_t control = controlOf(command)) {
    // ControlService fills status itself, so the new state is printed without a second query.
    if (uint32_t error = ControlService(name, control, status)) return fail(error);
    printStatus(name, status);
    return 0;
  }
  return usage();
}
