// vexo32's table of servers: every server of the program, in ServerId
// order, installed with routing as the router of stored copies.
#include "server/app/ProgramServers.h"

#include <gtest/gtest.h>

#include "server/routing/Routing.h"

namespace qp {
namespace {

TEST(ProgramServersTest, EveryServerIsInstalledInIdOrderWithRouting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto installed = [] {
    InstallProgramServers();
    int expected = 0;
    for (const ServerTableEntry& entry : ProgramServers()) {
      if (static_cast<int>(entry.id) != expected++) return false;
      if (!IsServerRegistered(entry.id) || ServerName(entry.id) != entry.name) return false;
    }
    return expected == static_cast<int>(ServerId::InFax) + 1 &&
           InstalledServerTable().data() == ProgramServers().data() &&
           InstalledCopyRouter() == static_cast<TCopyRouter>(&RouteStoredCopy);
  };
  EXPECT_EXIT(std::_Exit(installed() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qp
