// The table of vexo32's servers: which servers the program is made of, and
// the routing that every stored copy is offered to.
#include "server/app/ProgramServers.h"

#include "server/admin/AdminServer.h"
#include "server/delivery/LocalServer.h"
#include "server/faxin/InFaxServer.h"
#include "server/host/ServerTable.h"
#include "server/pop3/PopServer.h"
#include "server/routing/Routing.h"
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
    {ServerId::InFax, "InFax", &StartInFaxServerOrRaise, &StopInFaxServer, &JoinInFaxServer,
     kInFaxStopBound},
};

}  // namespace

std::span<const ServerTableEntry> ProgramServers() { return kServers; }

void InstallProgramServers() { InstallServerTable(kServers, &RouteStoredCopy); }

}  // namespace qp
