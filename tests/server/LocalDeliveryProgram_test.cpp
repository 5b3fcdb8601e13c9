// The store sweeper and local delivery inside the real vexo32 -N over a
// store made by vexo32setup: the records' sweep has run before the admin
// port answers, the walk over the spool files ends beside the servers, and
// an outgoing record for a local mailbox becomes an incoming copy within
// one delivery interval.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/RegistryAccess.h"
#include "tests/store/RecentLog.h"
#include "tests/store/StoreTestFixture.h"

namespace qp::test {
namespace {

class LocalDeliveryProgramTest : public StoreTest {
 protected:
  void SetUp() override {
    std::string command = programPath("vexo32setup").string() + " --data '" +
                          data_.path().string() + "' --smtp-port " +
                          std::to_string(reserveLoopbackPort()) + " --pop-port " +
                          std::to_string(reserveLoopbackPort()) +
                          " --domain example.com --mailbox bob@example.com:pw 2>&1";
    CommandResult result = runCommand(command);
    ASSERT_EQ(result.status, 0) << result.output;
    settings().reset();
    settings().DataPath = data_.path().string() + "/";
    // Only the admin port, the sweeper and local delivery are needed.
    RegWriteInteger("Server", "SMTP Server On", 0);
    RegWriteInteger("Server", "POP Server On", 0);
    RegWriteInteger("Server", "Local Server On", 1);
    RegWriteInteger("Server", "Sweeper", 1);
  }
};

TEST_F(LocalDeliveryProgramTest, SweepsAtStartAndDeliversLocalMail) {
  writeFile(spool() / "4242", "orphan");
  OutMessage finished;
  finished.id = 901;
  finished.status = 0;
  finished.toRec = {localLine("bob@example.com", "Sent")};
  appendOut(finished);
  OutMessage waiting;
  waiting.id = 900;
  waiting.toRec = {localLine("bob@example.com"), internetLine("far@remote.org")};
  appendOut(waiting);

  const int adminPort = reserveLoopbackPort();
  ChildProcess server({programPath("vexo32").string(), "-N"},
                      {"QUILLPOST_ADMIN_PORT=" + std::to_string(adminPort)});
  ASSERT_TRUE(waitForPort(adminPort)) << server.output();
  // The records' sweep ran to its end before any server started.
  EXPECT_FALSE(std::filesystem::exists(spool() / "901"));
  // The walk over the spool files runs beside the servers and says when it
  // has ended.
  const auto ispLog = [] { return recentLog(kLogISP); };
  auto walked = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ispLog().find("Message Store Integrity has been verified.") == std::string::npos &&
         std::chrono::steady_clock::now() < walked)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(ispLog().find("Message Store Integrity has been verified."), std::string::npos) << ispLog();
  EXPECT_FALSE(std::filesystem::exists(spool() / "4242"));

  // A few delivery intervals; the bound only stops a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (records("In").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto in = records("In");
  ASSERT_EQ(in.size(), 1u) << server.output();
  EXPECT_EQ(in[0].at("TOID"), "bob@example.com");
  EXPECT_EQ(readFile(spool() / in[0].at("ID")), waiting.messageFile);

  server.signal(SIGTERM);
  EXPECT_NE(server.wait(std::chrono::seconds(60)), -1);
  Record out = outRecord(900);
  EXPECT_EQ(out.at("STATUS"), "1");
  EXPECT_EQ(SplitMemoLines(out.at("TOREC")),
            (std::vector<std::string>{localLine("bob@example.com", "Sent"),
                                      internetLine("far@remote.org")}));
}

}  // namespace
}  // namespace qp::test
