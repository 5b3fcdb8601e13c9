// The applet's service control: the state of an NT service and starting or
// stopping one while waiting for it to get there, through the service
// manager layer, and three small platform routines of the applet.
//
// Every failure of the service manager shows only in the results; nothing
// is raised.
#pragma once

#include <chrono>
#include <string>

namespace qp {

inline constexpr const char* kServerServiceName = "Quillpost Server";

// The service's current state code, or -1 when the manager, the service or
// its status cannot be reached.  An empty machine means this computer (the
// only one the service manager layer reaches).
int ServiceGetState(const std::string& machine, const std::string& name);

// How long a start or stop is waited for.  The service's wait hint sets each
// pause, clamped between minSleep and maxSleep; after giveUpAfter the wait
// ends whatever the service reports.
struct ServiceWaitBounds {
  std::chrono::milliseconds minSleep{100};
  std::chrono::milliseconds maxSleep{2000};
  std::chrono::milliseconds giveUpAfter{30000};
};

// True when the service reached running (stopped).  The wait ends on the
// awaited state, on stopped, on a failed status query, on a check point
// lower than the one before, or at the bound.
bool ServiceStartAndWait(const std::string& machine, const std::string& name,
                         const ServiceWaitBounds& bounds = {});
bool ServiceStopAndWait(const std::string& machine, const std::string& name,
                        const ServiceWaitBounds& bounds = {});

// "STOPPED", "START/PENDING", "STOP/PENDING", "RUNNING",
// "CONTINUE/PENDING", "PAUSE/PENDING", "PAUSED"; otherwise "UNKNOWN".
std::string ServiceStateText(int state);

// This platform counts as the NT platform: services exist, and the
// Windows 95/98 start-at-boot entry does not.
bool IsWindowsNT();
// This computer's name (empty on failure).
std::string GetLocalComputerName();
inline int IntMax(int a, int b) { return a > b ? a : b; }

}  // namespace qp
