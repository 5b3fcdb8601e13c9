// The table of servers the program installed, and the host's wait for
// their threads at shutdown.
#include "server/host/ServerTable.h"

#include <algorithm>
#include <mutex>

namespace qp {
namespace {

// Only the span is kept, which points into the caller's array; this is why the installed table
// must outlive the servers.
struct Installed {
  std::mutex lock;
  std::span<const ServerTableEntry> servers;
  TCopyRouter router = nullptr;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

void InstallServerTable(std::span<const ServerTableEntry> servers, TCopyRouter router) {
  for (const ServerTableEntry& server : servers) {
    // A nullptr function pointer becomes an empty ServerRoutine, so StartServer and StopServer
    // answer false for that server rather than calling through null.
    ServerRoutine start = server.start ? ServerRoutine(server.start) : ServerRoutine();
    ServerRoutine stop = server.stop ? ServerRoutine(server.stop) : ServerRoutine();
    RegisterServer(server.id, server.name, std::move(start), std::move(stop));
  }
  // The registry is filled under its own lock before this lock is taken, so the two updates are
  // not one atomic step.
  Installed& table = installed();
  std::lock_guard<std::mutex> guard(table.lock);
  table.servers = servers;
  table.router = router;
}

std::span<const ServerTableEntry> InstalledServerTable() {
  Installed& table = installed();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.servers;
}

TCopyRouter InstalledCopyRouter() {
  Installed& table = installed();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.router;
}

bool JoinServers(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // All joins share one deadline. With a grace of 5000 ms and a first join that takes 3000 ms, the
  // second join gets about 2000 ms. Once the deadline has passed, each later join is still called,
  // with 0.
  const auto deadline = Clock::now() + grace;
  bool allEnded = true;
  for (const ServerTableEntry& server : InstalledServerTable()) {
    if (!server.join) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The join is evaluated before allEnded, so a false answer from one server never skips the
    // joins of the servers after it.
    allEnded = server.join(std::max(left, std::chrono::milliseconds(0))) && allEnded;
  }
  return allEnded;
}

std::chrono::milliseconds LongestJoinBound() {
  std::chrono::milliseconds longest{0};
  for (const ServerTableEntry& server : InstalledServerTable())
    if (server.join) longest = std::max(longest, server.joinBound);
  return longest;
}

}  // namespace qp
