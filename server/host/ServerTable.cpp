// The table of the program's servers.
#include "server/host/ServerTable.h"

#include <algorithm>

#include "server/admin/AdminServer.h"
#include "server/delivery/LocalServer.h"
#include "server/faxin/InFaxServer.h"
#include "server/pop3/PopServer.h"
#include "server/schedule/ScheduleServer.h"
#include "server/smtp/SmtpServer.h"
#include "store/StoreSweeper.h"

namespace qp {
namespace {

constexpr ServerTableEntry kServers[] = {
    {ServerId::Sweeper, "Sweeper", &RunStoreSweeper, &StopStoreSweeper, &JoinStoreSweeper},
    {ServerId::Admin, "Admin", &StartAdminServer, &StopAdminServer, &WaitAdminServerEnded},
    {ServerId::Local, "Local", &StartLocalServer, &StopLocalServer, nullptr},
    {ServerId::SMTP, "SMTP", &StartSMTPServer, &StopSMTPServer, &JoinSMTPServer},
    {ServerId::POP, "POP", &StartPOPServer, &StopPOPServer, &JoinPOPServer},
    {ServerId::Schedule, "Schedule", &StartScheduleServer, &StopScheduleServer, &JoinScheduleServer},
    {ServerId::InFax, "InFax", &StartInFaxServer, &StopInFaxServer, &JoinInFaxServer},
};

}  // namespace

std::span<const ServerTableEntry> ServerTable() { return kServers; }

bool JoinServers(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + grace;
  bool allEnded = true;
  for (const ServerTableEntry& server : kServers) {
    if (!server.join) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    allEnded = server.join(std::max(left, std::chrono::milliseconds(0))) && allEnded;
  }
  return allEnded;
}

}  // namespace qp
