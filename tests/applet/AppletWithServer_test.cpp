// The control panel beside a running vexo32 -N on the same store: what the
// panel changes in the directory and the queues is what the server acts on
// at once, and the log views show what the server writes.
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>

#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "store/MessageQueues.h"
#include "tests/applet/AppletFixture.h"
#include "tests/server/MailServerFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

class AppletWithServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::application();
    platform::setMessageBoxPresenter([this](const std::string& text, const std::string&, unsigned flags) {
      boxes_.push_back(text);
      return platform::defaultButton(flags);
    });
    test::enableLog("POP");
    RegWriteString("Server", "Log to windows POP", "1");
    server_.start();
    LoadSettings();
  }
  void TearDown() override {
    server_.stop();
    platform::setMessageBoxPresenter({});
  }

  // The greeting's answer to USER and PASS.
  std::string login(const std::string& user, const std::string& password) {
    test::LineClient client(server_.popPort());
    client.readLine(kReplyBound);
    client.sendLine("USER " + user);
    client.readLine(kReplyBound);
    client.sendLine("PASS " + password);
    std::string answer = client.readLine(kReplyBound).value_or("");
    client.sendLine("QUIT");
    client.readLine(kReplyBound);
    return answer;
  }
  // START and STOP have no answer: their effect shows in STATE.
  void admin(const std::string& command) {
    test::LineClient client(server_.adminPort());
    client.readLine(kReplyBound);
    client.sendLine(command);
    client.sendLine("QUIT");
    client.closedByPeer(kReplyBound);
  }
  void sendByCurl(const std::string& to, const std::string& subject) {
    test::TempDir work;
    std::filesystem::path mail = work.path() / "mail.eml";
    test::writeFile(mail, "From: sender@example.org\r\nTo: " + to + "\r\nSubject: " + subject +
                              "\r\n\r\nHello.\r\n");
    test::CommandResult sent = test::runCommand(
        "curl -sS --max-time 20 smtp://127.0.0.1:" + std::to_string(server_.smtpPort()) +
        " --mail-from sender@example.org --mail-rcpt " + to + " --upload-file '" + mail.string() + "' 2>&1");
    ASSERT_EQ(sent.status, 0) << sent.output;
  }
  // The subjects of the incoming mail waiting in the mailbox of address.
  std::vector<std::string> waitingFor(const std::string& address) {
    std::vector<std::string> subjects;
    for (const auto& record : server_.messages())
      if (record.at("INOUT") == "In" && record.at("STATUS") == "0" && record.at("TOID") == address)
        subjects.push_back(record.at("SUBJECT"));
    return subjects;
  }

  // Bounds only a hang: the server answers at once on an idle machine.
  static constexpr std::chrono::milliseconds kReplyBound = 30s;
  // A delivery pass runs every ten seconds; this bounds only a hang.
  static constexpr std::chrono::milliseconds kDeliveryBound = 60s;

  test::MailServer server_{{"example.org"}, {{"joe@example.org", "secret"}}};
  std::vector<std::string> boxes_;
};

TEST_F(AppletWithServerTest, AMailboxMadeInThePanelLogsInAndGetsMailUntilItIsDeleted) {
  TfQuillpostCPanel window;
  window.show();
  QApplication::processEvents();
  long created = 0;
  auto run = test::withAccountDialog(
      &window,
      [&](TfAccount& dialog) {
        created = dialog.Id();
        dialog.findChild<QLineEdit*>("edUsrAddress")->setText("ann@example.org");
        dialog.findChild<QLineEdit*>("edUsrISPLogin")->setText("ann");
        dialog.findChild<QLineEdit*>("edUsrISPPassword")->setText("annpw");
        dialog.Button5Click();
      },
      [&] { window.findChild<QPushButton*>("bNewMailbox")->click(); });
  ASSERT_TRUE(run.shown);
  ASSERT_FALSE(run.leftOpen) << (boxes_.empty() ? "" : boxes_.back());
  EXPECT_EQ(login("ann", "annpw").rfind("+OK", 0), 0u);

  sendByCurl("ann@example.org", "for ann");
  EXPECT_TRUE(test::eventually([&] { return waitingFor("ann@example.org").size() == 1; }, kDeliveryBound))
      << server_.output();
  EXPECT_NE(login("ann", "annpw").find("has 1 message"), std::string::npos);

  // The log view shows the lines the server wrote meanwhile.
  window.LogTimerTimer();
  auto* pop = window.findChild<QListWidget*>("lbPOP");
  ASSERT_GT(pop->count(), 0);
  bool sawAnn = false;
  for (int row = 0; row < pop->count(); ++row) sawAnn |= pop->item(row)->text().contains("ann");
  EXPECT_TRUE(sawAnn) << pop->item(0)->text().toStdString();

  auto* list = window.findChild<QTreeWidget*>("lvAccounts");
  list->setCurrentItem(list->findItems(QString::number(created), Qt::MatchExactly, 5).front());
  window.findChild<QPushButton*>("bDeleteMailbox")->click();
  EXPECT_EQ(login("ann", "annpw").rfind("-ERR", 0), 0u);
  // Its waiting mail went with it.
  EXPECT_TRUE(waitingFor("ann@example.org").empty());
  window.done(0);
}

TEST_F(AppletWithServerTest, AnOutgoingRecordDeletedFromTheQueueIsNotDelivered) {
  admin("LOCALSRV STOP");
  ASSERT_TRUE(test::eventually([&] { return !server_.localDeliveryRunning(); }, kReplyBound));
  sendByCurl("joe@example.org", "never delivered");
  ASSERT_EQ(ListOutgoingQueue(server_.dataPath()).size(), 1u);

  TfQuillpostCPanel window;
  window.show();
  QApplication::processEvents();
  window.findChild<QPushButton*>("bRefreshOutQueue")->click();
  auto* queue = window.findChild<QListWidget*>("lbOutQueue");
  ASSERT_EQ(queue->count(), 1);
  EXPECT_EQ(queue->item(0)->text().toStdString(),
            "From: sender@example.org To: joe@example.org - never delivered");
  queue->setCurrentRow(0);
  window.findChild<QPushButton*>("bDeleteOutQueue")->click();
  EXPECT_EQ(queue->count(), 0);

  admin("LOCALSRV START");
  ASSERT_TRUE(test::eventually([&] { return server_.localDeliveryRunning(); }, kReplyBound));
  // A pass walks every waiting outgoing record: once it has delivered a
  // mail sent after the restart, it would have delivered the deleted one
  // with it had the record stayed.
  sendByCurl("joe@example.org", "sent after the restart");
  ASSERT_TRUE(test::eventually(
      [&] {
        return !waitingFor("joe@example.org").empty() && ListOutgoingQueue(server_.dataPath()).empty();
      },
      kDeliveryBound))
      << server_.output();
  EXPECT_EQ(waitingFor("joe@example.org"), std::vector<std::string>{"sent after the restart"});
  std::string answer = login("joe", "secret");
  EXPECT_NE(answer.find("has 1 message"), std::string::npos) << answer;
  window.done(0);
}

}  // namespace
}  // namespace qp
