// Service state, start and stop with a bounded wait.  The manager layer
// reaches only this computer, so a machine name other than empty or this
// computer's own cannot be reached.
#include "applet/ServiceControl.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/AsciiText.h"
#include "platform/ServiceManager.h"

namespace qp {
namespace {

using namespace qp::platform;
using Clock = std::chrono::steady_clock;

// Only an empty machine name or this computer's own name, compared without regard to ASCII case,
// can be served; any other name makes each public call below fail at once (-1 or false).
bool reachable(const std::string& machine) {
  return machine.empty() || AsciiIEquals(machine, GetLocalComputerName());
}

// The pause is the service's wait hint in milliseconds, held within the bounds: with the defaults
// a hint of 0 gives 100 ms, 500 gives 500 ms and 10000 gives 2000 ms.
std::chrono::milliseconds pauseFor(const ServiceStatus& status, const ServiceWaitBounds& bounds) {
  return std::clamp(std::chrono::milliseconds(status.waitHint), bounds.minSleep, bounds.maxSleep);
}

// Waits until the service reports awaited (or stopped); returns the last
// state known.
uint32_t waitFor(const std::string& name, uint32_t awaited, ServiceStatus status,
                 const ServiceWaitBounds& bounds) {
  // The deadline counts from the first call, so giveUpAfter bounds the whole wait, sleeps
  // included; the last sleep can still run up to maxSleep past it.
  auto giveUp = Clock::now() + bounds.giveUpAfter;
  // Stopped ends a wait for running as well, since a service that has fallen back to stopped will
  // not reach running by waiting.
  while (status.currentState != awaited && status.currentState != SERVICE_STOPPED) {
    if (Clock::now() >= giveUp) break;
    uint32_t checkPoint = status.checkPoint;
    std::this_thread::sleep_for(pauseFor(status, bounds));
    ServiceStatus next;
    if (QueryServiceStatus(name, next) != ERROR_SUCCESS_CODE) break;
    status = next;
    // The check point is taken before the sleep, so this compares the new status with the one
    // before it and stops on any drop.
    if (status.checkPoint < checkPoint) break;
  }
  return status.currentState;
}

}  // namespace

int ServiceGetState(const std::string& machine, const std::string& name) {
  if (!reachable(machine)) return -1;
  ServiceStatus status;
  if (QueryServiceStatus(name, status) != ERROR_SUCCESS_CODE) return -1;
  return static_cast<int>(status.currentState);
}

bool ServiceStartAndWait(const std::string& machine, const std::string& name,
                         const ServiceWaitBounds& bounds) {
  if (!reachable(machine)) return false;
  ServiceStatus status;
  if (QueryServiceStatus(name, status) != ERROR_SUCCESS_CODE) return false;
  // When the start request fails, success is decided by the status read before it: a service that
  // was already running still counts as started.
  if (StartService(name) != ERROR_SUCCESS_CODE) return status.currentState == SERVICE_RUNNING;
  // Read again so that the wait begins from the state after the request, not the one read before
  // it.
  if (QueryServiceStatus(name, status) != ERROR_SUCCESS_CODE) return false;
  return waitFor(name, SERVICE_RUNNING, status, bounds) == SERVICE_RUNNING;
}

bool ServiceStopAndWait(const std::string& machine, const std::string& name,
                        const ServiceWaitBounds& bounds) {
  if (!reachable(machine)) return false;
  ServiceStatus status;
  if (QueryServiceStatus(name, status) != ERROR_SUCCESS_CODE) return false;
  // When the stop request fails, the service counts as stopped only if the status left in status
  // says stopped.
  if (ControlService(name, SERVICE_CONTROL_STOP, status) != ERROR_SUCCESS_CODE)
    return status.currentState == SERVICE_STOPPED;
  if (QueryServiceStatus(name, status) != ERROR_SUCCESS_CODE) return false;
  return waitFor(name, SERVICE_STOPPED, status, bounds) == SERVICE_STOPPED;
}

std::string ServiceStateText(int state) {
  switch (state) {
    case 1: return "STOPPED";
    case 2: return "START/PENDING";
    case 3: return "STOP/PENDING";
    case 4: return "RUNNING";
    case 5: return "CONTINUE/PENDING";
    case 6: return "PAUSE/PENDING";
    case 7: return "PAUSED";
    default: return "UNKNOWN";
  }
}

bool IsWindowsNT() { return true; }

std::string GetLocalComputerName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a final NUL even when the name fills all
  // the room given.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace qp
