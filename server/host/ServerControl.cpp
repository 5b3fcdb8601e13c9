// The process-wide server flags, the registry of server start/stop routines
// and the fixed start and stop order of the host.
#include "server/host/ServerControl.h"

#include <array>
#include <mutex>
#include <span>

#include "base/Settings.h"
#include "server/host/ServerTable.h"
#include "store/TVMsg.h"

namespace qp {

std::atomic<bool> StopAll{false};
std::atomic<bool> CheckNow{false};
std::atomic<bool> SendNow{false};

std::atomic<bool> ScheduleStopRequest{false};
std::atomic<bool> SMTPStopRequest{false};
std::atomic<bool> POPStopRequest{false};
std::atomic<bool> AdminStopRequest{false};

std::atomic<bool> SMTPRunning{false};
std::atomic<bool> POPRunning{false};
std::atomic<bool> LocalRunning{false};
std::atomic<bool> InFaxRunning{false};

namespace {

constexpr size_t kServerCount = static_cast<size_t>(ServerId::InFax) + 1;

struct ServerEntry {
  std::string name;
  ServerRoutine start;
  ServerRoutine stop;
  bool registered = false;
};

// Empty until the program installs its table of servers (or a test
// registers its own).
struct Registry {
  std::mutex lock;
  std::array<ServerEntry, kServerCount> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

ServerEntry& entryOf(Registry& reg, ServerId id) {
  return reg.entries[static_cast<size_t>(id)];
}

std::atomic<bool> sweepDone{false};

// The start sequence after the sweep: a server whose switch member is given
// starts only when that switch is 1.
struct StartStep {
  ServerId id;
  int ServerSwitches::*onSwitch;
};

constexpr StartStep kStartOrder[] = {
    {ServerId::Admin, nullptr},
    {ServerId::Local, &ServerSwitches::localServerOn},
    {ServerId::SMTP, &ServerSwitches::smtpServerOn},
    {ServerId::POP, &ServerSwitches::popServerOn},
    {ServerId::Schedule, nullptr},
};

constexpr ServerId kTrayStopOrder[] = {ServerId::Local, ServerId::SMTP, ServerId::POP,
                                       ServerId::Admin, ServerId::Schedule};
constexpr ServerId kServiceStopOrder[] = {ServerId::Local, ServerId::Schedule, ServerId::SMTP,
                                          ServerId::POP, ServerId::Admin};

// Copies the routine out so that it runs without the registry lock (a start
// routine may itself look at the registry).
ServerRoutine routineOf(ServerId id, bool start) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  ServerEntry& entry = entryOf(reg, id);
  if (!entry.registered) return {};
  return start ? entry.start : entry.stop;
}

}  // namespace

void RegisterServer(ServerId id, std::string name, ServerRoutine start,
                    ServerRoutine stop) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  ServerEntry& entry = entryOf(reg, id);
  entry.name = std::move(name);
  entry.start = std::move(start);
  entry.stop = std::move(stop);
  entry.registered = true;
}

void UnregisterServer(ServerId id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  entryOf(reg, id) = ServerEntry{};
}

bool IsServerRegistered(ServerId id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  return entryOf(reg, id).registered;
}

std::string ServerName(ServerId id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  return entryOf(reg, id).name;
}

bool StartServer(ServerId id) {
  ServerRoutine routine = routineOf(id, true);
  if (!routine) return false;
  routine();
  return true;
}

bool StopServer(ServerId id) {
  ServerRoutine routine = routineOf(id, false);
  if (!routine) return false;
  routine();
  return true;
}

std::atomic<bool>* ServerRunningFlag(ServerId id) {
  switch (id) {
    case ServerId::SMTP: return &SMTPRunning;
    case ServerId::POP: return &POPRunning;
    case ServerId::Local: return &LocalRunning;
    case ServerId::InFax: return &InFaxRunning;
    default: return nullptr;
  }
}

void StartServers(const ServerSwitches& switches) {
  // Every copy stored from now on is offered to the program's router.
  SetCopyRouter(InstalledCopyRouter());
  // The sweep runs once per process, whatever happens to the other servers.
  if (!sweepDone.exchange(true)) {
    if (switches.sweeper != 0) StartServer(ServerId::Sweeper);
  }
  for (const StartStep& step : kStartOrder) {
    if (step.onSwitch && switches.*step.onSwitch != 1) continue;
    StartServer(step.id);
  }
}

ServerSwitches LoadedServerSwitches() {
  const Settings& loaded = settings();
  ServerSwitches switches;
  switches.sweeper = loaded.Sweeper;
  switches.localServerOn = loaded.LocalServerOn;
  switches.smtpServerOn = loaded.SMTPServerOn;
  switches.popServerOn = loaded.POPServerOn;
  return switches;
}

void StartServers() { StartServers(LoadedServerSwitches()); }

bool SweepDone() { return sweepDone.load(); }

void StopServers(StopOrder order) {
  if (order == StopOrder::Tray) StopAll = true;
  for (ServerId id : order == StopOrder::Tray ? std::span(kTrayStopOrder) : std::span(kServiceStopOrder))
    StopServer(id);
}

}  // namespace qp
