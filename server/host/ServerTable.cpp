// The table of the program's servers.  The schedule server and the
// incoming-fax service get their entries when they land.
#include "server/host/ServerTable.h"

#include "server/LocalDelivery.h"
#include "server/StoreSweeper.h"
#include "server/admin/AdminServer.h"
#include "server/pop3/PopServer.h"
#include "server/smtp/SmtpServer.h"

namespace qp {
namespace {

constexpr ServerTableEntry kServers[] = {
    {ServerId::Sweeper, "Sweeper", &RunStoreSweeper, nullptr},
    {ServerId::Admin, "Admin", &StartAdminServer, &StopAdminServer},
    {ServerId::Local, "Local", &StartLocalServer, &StopLocalServer},
    {ServerId::SMTP, "SMTP", &StartSMTPServer, &StopSMTPServer},
    {ServerId::POP, "POP", &StartPOPServer, &StopPOPServer},
};

}  // namespace

std::span<const ServerTableEntry> ServerTable() { return kServers; }

}  // namespace qp
