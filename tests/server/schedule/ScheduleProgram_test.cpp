// The schedule server inside the real vexo32 -N: it always starts, an
// admin "ISPSRV CHECKNOW" or urgent SMTP mail runs a pass outside the
// schedule, "ISPSRV STOP" keeps passes from doing Internet work until
// "ISPSRV START", and the service stop ends it.
#include <gtest/gtest.h>

#include "server/schedule/ScheduleServer.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::countLogLines;
using test::eventually;
using test::LineClient;

constexpr const char* kPassLine = "Checking for outgoing mail";
constexpr const char* kPassEndLine = "End checking for incoming mail.";
// A pass of the real program, dial-up and relay included, on a loaded machine.
constexpr auto kPassLimit = 60s;

std::size_t PassesEnded() { return countLogLines(kLogISP, kPassEndLine); }

class ScheduleProgramTest : public ::testing::Test {
 protected:
  ScheduleProgramTest() : server({"example.com"}, {{"alice@example.com", "pw"}}) {
    test::enableLog(kLogISP);
    server.setString("Name Server IP", "127.0.0.1");
    server.start();
  }
  // Sends command (which has no reply) and returns the ISP state after it.
  std::string Admin(const std::string& command) {
    LineClient admin(server.adminPort());
    admin.readLine();
    admin.sendLine(command);
    admin.sendLine("ISPSRV STATE");
    return admin.readLine().value_or("");
  }
  test::MailServer server;
};

// No day is scheduled: each CHECKNOW runs one pass and no other pass runs,
// before the first (the start) or after one (the request is used up).
TEST_F(ScheduleProgramTest, CheckNowFromTheAdminPortRunsOnePassEachTime) {
  for (std::size_t asked = 1; asked <= 2; ++asked) {
    EXPECT_EQ(Admin("ISPSRV CHECKNOW"), "+OK Running.");
    ASSERT_TRUE(eventually([&] { return PassesEnded() >= asked; }, kPassLimit)) << "CHECKNOW " << asked;
    EXPECT_EQ(countLogLines(kLogISP, kPassLine), asked);
    EXPECT_EQ(PassesEnded(), asked);
  }
}

TEST_F(ScheduleProgramTest, IspServerStoppedRunsNoPassUntilStartedAgain) {
  EXPECT_EQ(Admin("ISPSRV STOP"), "+OK Stoped.");
  EXPECT_EQ(Admin("ISPSRV CHECKNOW"), "+OK Stoped.");
  // Nothing outside the process shows the schedule thread's cycles; an idle
  // one rests kIdleSleep before it looks at CHECKNOW, so a pass run in spite
  // of the stop would have begun by now.  (The thread's side of this is
  // followed cycle by cycle in ScheduleServer_test.)
  std::this_thread::sleep_for(TScheduleServer::kIdleSleep + 1s);
  EXPECT_EQ(countLogLines(kLogISP, kPassLine), 0u);
  EXPECT_EQ(Admin("ISPSRV START"), "+OK Running.");
  EXPECT_TRUE(eventually([] { return countLogLines(kLogISP, kPassLine) == 1; }, kPassLimit));
}

TEST_F(ScheduleProgramTest, UrgentInternetMailRunsAPass) {
  LineClient smtp(server.smtpPort());
  auto reply = [&] { return smtp.readReplyCode(); };
  reply();
  for (const char* line : {"HELO tester", "MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.net>", "DATA"}) {
    smtp.sendLine(line);
    reply();
  }
  smtp.send("From: alice@example.com\r\nTo: bob@example.net\r\nSubject: now\r\nX-Priority: 1\r\n\r\nquick\r\n.\r\n");
  EXPECT_EQ(reply(), "250");
  smtp.sendLine("QUIT");
  EXPECT_TRUE(eventually([] { return countLogLines(kLogISP, kPassLine) >= 1; }, kPassLimit));
}

}  // namespace
}  // namespace qp
