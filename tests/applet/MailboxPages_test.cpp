// The settings window's "Local Mailboxes", "Queues" and "Events" pages on a
// store made by vexo32setup, driven by their widgets' names.
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>

#include <fstream>

#include "base/LogWriter.h"
#include "store/Directory.h"
#include "store/MessageQueues.h"
#include "store/StoreColumns.h"
#include "store/StoreFiles.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

// makeStore starts the store with one mailbox of its own; the reload test's count of 300 added
// plus one relies on this.
class MailboxPagesTest : public test::AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    makeStore();
    loadSettings();
  }
  // Store paths are built by joining strings, so the data path carries its trailing slash.
  std::string dataPath() const { return data_.path().string() + "/"; }
  TDirectory mailboxes() const { return TDirectory(dataPath()); }

  // A blank record is created and read back, then filled and written. popLogin is the part of the
  // address before '@'. conAll 1 shows as checked in and 0 as checked out, and group sets flag
  // "A". The returned id is what the list shows in column 5.
  long addMailbox(const std::string& address, long conAll = 1, bool group = false,
                  std::vector<std::string> forward = {}) {
    TDirectory store = mailboxes();
    TMailboxRecord record = *store.Read(store.CreateBlank());
    record.address = address;
    record.popLogin = address.substr(0, address.find('@'));
    record.conAll = conAll;
    record.flag = group ? "A" : " ";
    record.forward = std::move(forward);
    store.Write(record);
    return record.id;
  }
  // Appends one row straight to the messages table, bypassing the server. The torec lines are
  // joined with CRLF into the recipients field.
  void addMessage(long id, const std::string& inout, int status, const std::string& toid,
                  const std::vector<std::string>& torec, const std::string& subject) {
    TStoreTable table(dataPath(), kMessagesTable);
    table.StartAppend();
    table.SetInteger(col::msg::kId, id);
    table.SetText(col::msg::kInOut, inout);
    table.SetInteger(col::msg::kStatus, status);
    table.SetInteger(col::msg::kToRel, 1);
    table.SetText(col::msg::kToId, toid);
    table.SetText(col::msg::kFrId, "sender@example.org");
    table.SetText(col::msg::kSubject, subject);
    table.SetText(col::msg::kToRec, JoinMemoLinesCrLf(torec));
    table.Append();
  }
  static std::vector<std::string> lines(QListWidget* list) {
    std::vector<std::string> out;
    for (int row = 0; row < list->count(); ++row) out.push_back(list->item(row)->text().toStdString());
    return out;
  }
  // Selects the row whose column 5 holds id. Exactly one row must match, so a stale or repeated id
  // fails here.
  static void choose(QWidget* window, long id) {
    auto* list = control<QTreeWidget>(window, "lvAccounts");
    auto found = list->findItems(QString::number(id), Qt::MatchExactly, 5);
    ASSERT_EQ(found.size(), 1);
    list->setCurrentItem(found.front());
  }
  static void click(QWidget* parent, const char* name) { control<QAbstractButton>(parent, name)->click(); }
};

TEST_F(MailboxPagesTest, ModifyOpensNothingWithoutAChoiceOrForACheckedOutMailbox) {
  long out = addMailbox("away@example.org", 0);
  long group = addMailbox("team@example.org", 0, true);
  auto window = openWindow();
  auto* list = control<QTreeWidget>(window.get(), "lvAccounts");
  list->clearSelection();
  EXPECT_FALSE(control<QPushButton>(window.get(), "bModifyMailbox")->isEnabled());
  // With no row chosen, Modify is disabled, and EditAccount on a checked-out mailbox opens nothing
  // and shows no box.
  EXPECT_FALSE(test::withAccountDialog(window.get(), [](TfAccount&) {}, [&] { window->EditAccount(out); }).shown);
  EXPECT_TRUE(boxes_.empty());

  choose(window.get(), out);
  EXPECT_TRUE(control<QCheckBox>(window.get(), "cbCheckedIn")->isEnabled());
  EXPECT_FALSE(control<QCheckBox>(window.get(), "cbCheckedIn")->isChecked());
  // With the checked-out mailbox chosen, Modify shows kCheckInFirst instead of opening the dialog.
  EXPECT_FALSE(test::withAccountDialog(window.get(), [](TfAccount&) {}, [&] { click(window.get(), "bModifyMailbox"); }).shown);
  EXPECT_TRUE(boxShown(kCheckInFirst));

  // A group mailbox opens whatever its check box says.
  choose(window.get(), group);
  // For a group mailbox the check box is disabled, yet the dialog opens. Button6Click closes it so
  // withAccountDialog can return.
  EXPECT_FALSE(control<QCheckBox>(window.get(), "cbCheckedIn")->isEnabled());
  auto run = test::withAccountDialog(window.get(), [](TfAccount& d) { d.Button6Click(); },
                               [&] { click(window.get(), "bModifyMailbox"); });
  EXPECT_TRUE(run.shown);
  window->done(0);
}

TEST_F(MailboxPagesTest, CheckingOutAndInWritesTheMailCheck) {
  long id = addMailbox("ann@example.org");
  auto window = openWindow();
  choose(window.get(), id);
  auto* box = control<QCheckBox>(window.get(), "cbCheckedIn");
  EXPECT_TRUE(box->isChecked());
  // Each click writes conAll to the store at once: unchecking stores 0, and checking again stores
  // 1.
  box->click();
  EXPECT_EQ(mailboxes().Read(id)->conAll, 0);
  box->click();
  EXPECT_EQ(mailboxes().Read(id)->conAll, 1);
  window->done(0);
}

TEST_F(MailboxPagesTest, DeletingAMailboxCleansForwardListsAndChoosesTheNext) {
  // Both forward lists name the doomed address. In last's list it differs in case, and it is still
  // removed, so matching ignores case.
  long first = addMailbox("first@example.org", 1, false, {"doomed@example.org", "other@example.org"});
  long doomed = addMailbox("doomed@example.org");
  long last = addMailbox("last@example.org", 1, true, {"DOOMED@example.org"});
  auto window = openWindow();
  choose(window.get(), doomed);
  click(window.get(), "bDeleteMailbox");
  EXPECT_TRUE(boxShown(kDeleteAccountQuestion));
  EXPECT_FALSE(mailboxes().Read(doomed));
  EXPECT_EQ(mailboxes().Read(first)->forward, std::vector<std::string>{"other@example.org"});
  EXPECT_TRUE(mailboxes().Read(last)->forward.empty());
  auto* list = control<QTreeWidget>(window.get(), "lvAccounts");
  EXPECT_TRUE(list->findItems(QString::number(doomed), Qt::MatchExactly, 5).isEmpty());
  ASSERT_NE(list->currentItem(), nullptr);
  // After a middle row is deleted, the row that followed it, last, becomes current.
  EXPECT_EQ(list->currentItem()->text(5).toLong(), last);
  // The last item gone: the one before it is chosen.
  click(window.get(), "bDeleteMailbox");
  ASSERT_NE(list->currentItem(), nullptr);
  EXPECT_EQ(list->currentItem()->text(1).toStdString(), "first@example.org");
  window->done(0);
}

TEST_F(MailboxPagesTest, ReloadsNeitherGrowTheFaxRecipientsNorRunTwiceAtOnce) {
  // 300 added mailboxes plus the store's own give 301 rows, and the fax combo has one entry per
  // mailbox.
  for (int box = 0; box < 300; ++box) addMailbox("user" + std::to_string(box) + "@example.org");
  auto window = openWindow();
  auto* list = control<QTreeWidget>(window.get(), "lvAccounts");
  auto* fax = control<QComboBox>(window.get(), "cbFaxEmail");
  EXPECT_EQ(list->topLevelItemCount(), 301);
  EXPECT_EQ(fax->count(), 301);
  // A reload asked for while one runs (a timer, a click) is not started.
  int nested = 0;
  // The zero-delay timer fires when events are next processed, inside the outer reload or in the
  // processEvents below. Either way it runs once, and the counts must stay at 301, so no reload
  // runs nested or adds rows twice.
  QTimer::singleShot(0, window.get(), [&] {
    ++nested;
    window->LoadMailboxList();
  });
  window->LoadMailboxList();
  QApplication::processEvents();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(list->topLevelItemCount(), 301);
  EXPECT_EQ(fax->count(), 301);
  window->done(0);
}

TEST_F(MailboxPagesTest, TheQueuesListTheirRecordsAndDeleteOneAtATime) {
  std::string joe = MakeRecipientLine("Joe", "Main", "", "Ready", "Internet", "joe@example.org", "DW");
  std::string far = MakeRecipientLine("", "Main", "", "Ready", "Internet", "x@far.example", "");
  addMessage(501, "Out", 1, "", {"malformed recipient", far, joe}, "to the world");
  addMessage(502, "Out", 1, "", {joe}, "second");
  addMessage(503, "Out", 2, "", {joe}, "finished");
  addMessage(504, "In", 0, "joe@example.org", {}, "waiting");
  addMessage(505, "In", 1, "joe@example.org", {}, "collected");
  auto window = openWindow();
  click(window.get(), "bRefreshOutQueue");
  click(window.get(), "bRefreshInQueue");
  auto* out = control<QListWidget>(window.get(), "lbOutQueue");
  EXPECT_EQ(lines(out), (std::vector<std::string>{"From: sender@example.org To: x@far.example - to the world",
                                                   "From: sender@example.org To: joe@example.org - second"}));
  EXPECT_EQ(lines(control<QListWidget>(window.get(), "lbInQueue")),
            std::vector<std::string>{"From: sender@example.org To: joe@example.org - waiting"});

  auto* remove = control<QPushButton>(window.get(), "bDeleteOutQueue");
  // Delete is enabled only while a row is chosen.
  EXPECT_FALSE(remove->isEnabled());
  out->setCurrentRow(0);
  EXPECT_TRUE(remove->isEnabled());
  // Cancel on the question keeps the record. OK then removes it both from the list and from the
  // table, as the refresh afterwards shows.
  answerQuestions(platform::IDCANCEL);
  remove->click();
  EXPECT_EQ(out->count(), 2);
  answerQuestions(platform::IDOK);
  remove->click();
  EXPECT_TRUE(boxShown(kDeleteMessageQuestion));
  EXPECT_EQ(out->count(), 1);
  click(window.get(), "bRefreshOutQueue");
  EXPECT_EQ(lines(out), std::vector<std::string>{"From: sender@example.org To: joe@example.org - second"});
  // Deleting an outgoing record leaves the incoming queue untouched.
  EXPECT_EQ(ListIncomingQueue(dataPath()).size(), 1u);
  window->done(0);
}

TEST_F(MailboxPagesTest, AQueueThatCannotBeReadIsTold) {
  auto window = openWindow();
  // The messages table file is removed after the window opened, so the next refresh fails and
  // reports kQueueError.
  std::filesystem::remove(ResolveStorePath(dataPath(), kMessagesTable));
  click(window.get(), "bRefreshOutQueue");
  EXPECT_TRUE(boxShown(kQueueError));
  window->done(0);
}

TEST_F(MailboxPagesTest, TheLogViewsShowTheNewestLinesFirstAndFollowTheFile) {
  // Only SMTP has "Log to windows" set, so the POP view stays empty.
  RegWriteString("Server", "Log to windows SMTP", "1");
  // LogFilePath for the current time gives the file the log timer reads.
  std::filesystem::path path = LogFilePath(kLogSMTP, std::chrono::system_clock::now());
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream log(path, std::ios::binary);
    for (int line = 1; line <= 250; ++line) log << "2026-12-12 10:00:00 , line " << line << "\r\n";
  }
  auto window = openWindow();
  auto* smtp = control<QListWidget>(window.get(), "lbSMTP");
  auto* pop = control<QListWidget>(window.get(), "lbPOP");
  window->LogTimerTimer();
  ASSERT_EQ(smtp->count(), 200);
  EXPECT_EQ(smtp->item(0)->text().toStdString(), "2026-12-12 10:00:00 , line 250");
  EXPECT_EQ(smtp->item(199)->text().toStdString(), "2026-12-12 10:00:00 , line 51");
  EXPECT_EQ(pop->count(), 0);  // not shown
  WriteLog(kLogSMTP, "a new line");
  window->LogTimerTimer();
  EXPECT_NE(smtp->item(0)->text().toStdString().find("a new line"), std::string::npos);
  // The new line pushes out the oldest, so the count stays at 200.
  EXPECT_EQ(smtp->count(), 200);

  // The timer runs, and a chosen interval holds at once and after a tick.
  EXPECT_TRUE(window->LogTimer->isActive());
  // Choosing "3" sets the interval to 3000 ms at once, and the next tick must not reset it.
  control<QComboBox>(window.get(), "cbRefreshEvery")->setCurrentText("3");
  EXPECT_EQ(window->LogTimer->interval(), 3000);
  window->LogTimerTimer();
  EXPECT_EQ(window->LogTimer->interval(), 3000);
  window->done(0);
}

}  // namespace
}  // namespace qp
