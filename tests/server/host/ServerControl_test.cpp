// The start and stop order of the servers, with recording stand-ins
// registered in place of the real ones.
#include "server/host/ServerControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/host/ServerTable.h"

namespace qp {
namespace {

// The seven ids that SetUp registers; this is registration order, not start or stop order.
const ServerId kAll[] = {ServerId::Sweeper, ServerId::Admin, ServerId::Local,   ServerId::SMTP,
                         ServerId::POP,     ServerId::Schedule, ServerId::InFax};

class ServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (ServerId id : kAll) {
      std::string name = nameOf(id);
      RegisterServer(
          id, name, [this, name] { calls_.push_back("start " + name); },
          [this, name] {
            calls_.push_back("stop " + name + (StopAll ? " (stop-all)" : ""));
          });
    }
    StopAll = false;
  }
  void TearDown() override {
    for (ServerId id : kAll) UnregisterServer(id);
    StopAll = false;
  }

  static std::string nameOf(ServerId id) {
    switch (id) {
      case ServerId::Sweeper: return "sweeper";
      case ServerId::Admin: return "admin";
      case ServerId::Local: return "local";
      case ServerId::SMTP: return "smtp";
      case ServerId::POP: return "pop";
      case ServerId::Schedule: return "schedule";
      case ServerId::InFax: return "infax";
    }
    // Unreachable for the seven ids; any other value yields an empty name.
    return "";
  }

  std::vector<std::string> calls_;
};

// The sweep runs only in the first StartServers of the process, so the
// cases run in this one test, in order.
TEST_F(ServerControlTest, StartOrderFollowsTheSwitches) {
  // Switches read as sweeper, local, smtp, pop: in {1, 2, 1, -1}, local gets 2 and pop gets -1, so
  // only smtp joins admin and schedule, which start whatever the switches say.
  struct Case {
    const char* what;
    ServerSwitches switches;
    std::vector<std::string> expected;
  } cases[] = {
      {"first start sweeps, all on",
       {1, 1, 1, 1},
       {"start sweeper", "start admin", "start local", "start smtp", "start pop",
        "start schedule"}},
      {"second start does not sweep again",
       {1, 1, 1, 1},
       {"start admin", "start local", "start smtp", "start pop", "start schedule"}},
      {"all off: admin and schedule still start",
       {1, 0, 0, 0},
       {"start admin", "start schedule"}},
      {"only 1 switches a server on",
       {1, 2, 1, -1},
       {"start admin", "start smtp", "start schedule"}},
  };
  for (const auto& c : cases) {
    calls_.clear();
    StartServers(c.switches);
    EXPECT_EQ(calls_, c.expected) << c.what;
    // SweepDone stays true after the first start, including starts that no longer sweep.
    EXPECT_TRUE(SweepDone());
  }
}

// Run in a fresh process: the sweep step happens once per process.
TEST_F(ServerControlTest, SweeperZeroSkipsTheSweepForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto sweeperZeroRuns = [this] {
    const std::vector<std::string> expected{"start admin", "start schedule"};
    // A sweeper switch of 0 marks the sweep done without calling the sweeper, so the later start
    // with 1 sweeps neither.
    StartServers({0, 0, 0, 0});
    bool ok = calls_ == expected && SweepDone();
    calls_.clear();
    StartServers({1, 0, 0, 0});
    return ok && calls_ == expected;
  };
  // _Exit ends the child at once with the result as its status, skipping destructors and gtest
  // teardown; the empty pattern accepts any output.
  EXPECT_EXIT(std::_Exit(sweeperZeroRuns() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerControlTest, StopOrders) {
  // Service order stops schedule second and leaves StopAll false; Tray order sets StopAll before
  // each stop and stops schedule last.
  StopServers(StopOrder::Service);
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop local", "stop schedule", "stop smtp",
                                              "stop pop", "stop admin"}));
  EXPECT_FALSE(StopAll) << "the service path never sets stop-all";

  calls_.clear();
  StopServers(StopOrder::Tray);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "stop local (stop-all)", "stop smtp (stop-all)", "stop pop (stop-all)",
                        "stop admin (stop-all)", "stop schedule (stop-all)"}));
}

TEST_F(ServerControlTest, UnregisteredServersAreSkipped) {
  // With SMTP and Schedule unregistered, StartServer(SMTP) returns false and StopServers passes
  // over both.
  UnregisterServer(ServerId::SMTP);
  UnregisterServer(ServerId::Schedule);
  EXPECT_FALSE(IsServerRegistered(ServerId::SMTP));
  EXPECT_FALSE(StartServer(ServerId::SMTP));
  StopServers(StopOrder::Service);
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop local", "stop pop", "stop admin"}));
  EXPECT_TRUE(StartServer(ServerId::InFax));
  EXPECT_EQ(ServerName(ServerId::InFax), "infax");
}

// The program's table goes into the registry as it stands, and the host's
// shutdown joins exactly the servers that name a join routine.
bool joinedFirst = false;
// Set by the join routines; joinThird reports true only for a positive grace.
bool joinedThird = false;
void startNothing() {}
bool joinFirst(std::chrono::milliseconds) { return joinedFirst = true; }
bool joinThird(std::chrono::milliseconds grace) { return joinedThird = grace.count() > 0; }

TEST(ServerTableTest, AnInstalledTableIsRegisteredAndJoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second entry names no join routine, so a successful JoinServers must have called exactly
  // joinFirst and joinThird.
  static constexpr ServerTableEntry kTable[] = {
      {ServerId::Sweeper, "first", &startNothing, nullptr, &joinFirst},
      {ServerId::Admin, "second", nullptr, &startNothing, nullptr},
      {ServerId::Schedule, "third", &startNothing, &startNothing, &joinThird},
  };
  auto installedAsGiven = [] {
    // The child must start with an empty registry and no installed table.
    if (IsServerRegistered(ServerId::Sweeper) || !InstalledServerTable().empty()) return false;
    InstallServerTable(kTable, nullptr);
    for (const ServerTableEntry& entry : kTable)
      if (!IsServerRegistered(entry.id) || ServerName(entry.id) != entry.name) return false;
    // SMTP is absent from the table and stays unregistered; the null copy router comes back
    // unchanged; JoinServers passes one second, a positive grace, so joinThird sets its flag.
    return !IsServerRegistered(ServerId::SMTP) && InstalledServerTable().size() == 3 &&
           InstalledCopyRouter() == nullptr && JoinServers(std::chrono::seconds(1)) && joinedFirst &&
           joinedThird;
  };
  // In a fresh process: the registry holds nothing until a table is installed.
  EXPECT_EXIT(std::_Exit(installedAsGiven() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Only SMTP, POP, Local and InFax have running flags; the other ids return nullptr.
TEST(ServerRunningFlagTest, OnlyServersWithARunningFlagHaveOne) {
  EXPECT_EQ(ServerRunningFlag(ServerId::SMTP), &SMTPRunning);
  EXPECT_EQ(ServerRunningFlag(ServerId::POP), &POPRunning);
  EXPECT_EQ(ServerRunningFlag(ServerId::Local), &LocalRunning);
  EXPECT_EQ(ServerRunningFlag(ServerId::InFax), &InFaxRunning);
  EXPECT_EQ(ServerRunningFlag(ServerId::Admin), nullptr);
  EXPECT_EQ(ServerRunningFlag(ServerId::Schedule), nullptr);
  EXPECT_EQ(ServerRunningFlag(ServerId::Sweeper), nullptr);
}

}  // namespace
}  // namespace qp
