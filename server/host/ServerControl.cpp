// The process-wide server flags, the registry of server start/stop routines
// and the fixed start and stop order of the host.
#include "server/host/ServerControl.h"

#include <array>
#include <mutex>

#include "base/Settings.h"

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

// The registry lives in a function so that static registrations in other
// files find it constructed whatever the order of initialisation.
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
  // The sweep runs once per process, whatever happens to the other servers.
  if (!sweepDone.exchange(true)) {
    if (switches.sweeper != 0) StartServer(ServerId::Sweeper);
  }
  StartServer(ServerId::Admin);
  if (switches.localServerOn == 1) StartServer(ServerId::Local);
  if (switches.smtpServerOn == 1) StartServer(ServerId::SMTP);
  if (switches.popServerOn == 1) StartServer(ServerId::POP);
  StartServer(ServerId::Schedule);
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
  if (order == StopOrder::Tray) {
    StopAll = true;
    StopServer(ServerId::Local);
    StopServer(ServerId::SMTP);
    StopServer(ServerId::POP);
    StopServer(ServerId::Admin);
    StopServer(ServerId::Schedule);
    return;
  }
  StopServer(ServerId::Local);
  StopServer(ServerId::Schedule);
  StopServer(ServerId::SMTP);
  StopServer(ServerId::POP);
  StopServer(ServerId::Admin);
}

}  // namespace qp
