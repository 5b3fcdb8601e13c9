// The mailbox account dialog, opened from the settings window's mailbox
// list and driven by its widgets' names, on a store made by vexo32setup.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "store/Directory.h"
#include "store/StoreColumns.h"
#include "store/StoreTable.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

class AccountDialogTest : public test::AppletTest {
 protected:
  // The store is made before the local domain name is written, and loadSettings runs last so that
  // the loaded settings include "example.org" as the local domain.
  void SetUp() override {
    AppletTest::SetUp();
    makeStore();
    RegWriteString("Server", "Local Domain Name", "example.org");
    loadSettings();
  }
  // The trailing "/" is kept because both TDirectory and TStoreTable are given the data folder in
  // this form.
  std::string dataPath() const { return data_.path().string() + "/"; }
  // A new TDirectory is built on every call, so each read goes to the store as it is at that
  // moment, including what the dialog wrote.
  TDirectory mailboxes() const { return TDirectory(dataPath()); }

  // A live mailbox written straight to the directory; its ID.
  long addMailbox(const std::string& address, const std::string& login, bool group = false, long conAll = 1,
                  std::vector<std::string> forward = {}) {
    TDirectory store = mailboxes();
    // The blank record is read back so that its assigned id and default fields are kept; only the
    // fields below are overwritten before the write.
    TMailboxRecord record = *store.Read(store.CreateBlank());
    record.address = address;
    record.popLogin = login;
    record.password = "pw";
    // In this helper "A" marks a group mailbox and a space marks an ISP one; conAll is 1 for ISP
    // mailboxes and 0 for group ones in the tests below.
    record.flag = group ? "A" : " ";
    record.conAll = conAll;
    record.forward = std::move(forward);
    store.Write(record);
    return record.id;
  }
  // Scans only active records with an exact, case-sensitive comparison and returns the first
  // match.
  std::optional<TMailboxRecord> byAddress(const std::string& address) const {
    for (const TMailboxRecord& record : mailboxes().ListActive())
      if (record.address == address) return record;
    return std::nullopt;
  }
  // Walks the domain table from First until Next returns false, keeping the table order; hasDomain
  // compares names exactly.
  std::vector<std::string> domains() const {
    std::vector<std::string> names;
    TStoreTable table(dataPath(), kDomainTable);
    for (bool on = table.First(); on; on = table.Next()) names.push_back(table.Text(col::domain::kDomName));
    return names;
  }
  bool hasDomain(const std::string& name) const {
    for (const std::string& domain : domains())
      if (domain == name) return true;
    return false;
  }

  static void type(TfAccount& dialog, const char* name, const std::string& value) {
    // setText emits textChanged, so the dialog's handlers for the field run as they would for
    // typing; the masquerade test relies on this.
    control<QLineEdit>(&dialog, name)->setText(QString::fromStdString(value));
  }
  static std::string field(TfAccount& dialog, const char* name) {
    return control<QLineEdit>(&dialog, name)->text().toStdString();
  }
  // QAbstractButton::click emits clicked, and checks a radio button, so the dialog reacts as it
  // would to a real click.
  static void click(QWidget* parent, const char* name) { control<QAbstractButton>(parent, name)->click(); }
  static std::vector<std::string> listed(TfAccount& dialog, const char* name) {
    std::vector<std::string> lines;
    auto* list = control<QListWidget>(&dialog, name);
    for (int row = 0; row < list->count(); ++row) lines.push_back(list->item(row)->text().toStdString());
    return lines;
  }
  static void pick(TfAccount& dialog, const char* list, const std::string& address) {
    // A failed ASSERT here returns only from this helper, so the calling lambda goes on with the
    // list selection unchanged.
    auto found = control<QListWidget>(&dialog, list)->findItems(QString::fromStdString(address), Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << address;
    control<QListWidget>(&dialog, list)->setCurrentItem(found.front());
  }
  // Chooses the list item of mailbox id and opens it.
  test::DialogRun openMailbox(TfQuillpostCPanel* window, long id,
                                          const std::function<void(TfAccount&)>& act) {
    auto* list = control<QTreeWidget>(window, "lvAccounts");
    // Column 5 of the window's mailbox list holds each mailbox id as text, which is matched
    // exactly.
    auto found = list->findItems(QString::number(id), Qt::MatchExactly, 5);
    EXPECT_EQ(found.size(), 1);
    // With no matching item no click is made, and the returned DialogRun has shown false.
    if (found.isEmpty()) return {};
    list->setCurrentItem(found.front());
    // The open callback runs inside withAccountDialog, after its timer is queued, so act runs once
    // the modal dialog is up.
    return test::withAccountDialog(window, act, [&] { click(window, "bModifyMailbox"); });
  }
  test::DialogRun newMailbox(TfQuillpostCPanel* window, const std::function<void(TfAccount&)>& act) {
    return test::withAccountDialog(window, act, [&] { click(window, "bNewMailbox"); });
  }
};

TEST_F(AccountDialogTest, ANewMailboxInISPModeIsSavedWithItsDomains) {
  auto window = openWindow();
  long created = 0;
  auto run = newMailbox(window.get(), [&](TfAccount& dialog) {
    // The id is taken before anything is typed: New already gives the dialog a record, which is
    // read back by this id after the save.
    created = dialog.Id();
    // ISP mode, the "all mail retrieval" button, is the one checked on a new mailbox.
    EXPECT_TRUE(control<QRadioButton>(&dialog, "cbUsrAllMailRetrieval")->isChecked());
    type(dialog, "edUsrAddress", "Dave@NewDomain.example");
    type(dialog, "edUsrFirstName", "Dave");
    type(dialog, "edUsrLastName", "Jones");
    type(dialog, "edUsrISPPOPServer", "pop.isp.example");
    type(dialog, "edUsrISPLogin", "dave_mail_isp");
    type(dialog, "edUsrISPPassword", "s3cret");
    pick(dialog, "lbForwardMailbox", "joe@example.org");
    // Button1 copies the mailbox chosen in lbForwardMailbox into the forward list.
    click(&dialog, "Button1");
    type(dialog, "edOpenMailAddress", "d.jones@isp.example");
    // Button5 validates, saves and closes; if it is refused, leftOpen is set and the last recorded
    // box text is printed below.
    click(&dialog, "Button5");
  });
  ASSERT_TRUE(run.shown);
  EXPECT_FALSE(run.leftOpen) << (boxes_.empty() ? "" : boxes_.back().text);
  std::optional<TMailboxRecord> saved = mailboxes().Read(created);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->address, "Dave@NewDomain.example");
  EXPECT_EQ(saved->popLogin, "dave_mail_isp");
  EXPECT_EQ(saved->password, "s3cret");
  EXPECT_EQ(saved->popServer, "pop.isp.example");
  EXPECT_EQ(saved->forward, std::vector<std::string>{"joe@example.org"});
  EXPECT_EQ(saved->masquerade, "d.jones@isp.example");
  EXPECT_EQ(saved->conAll, 1);
  EXPECT_FALSE(saved->GroupDelivered());
  EXPECT_TRUE(hasDomain("NewDomain.example"));
  EXPECT_TRUE(hasDomain("mail.isp"));  // from the three-word login
  // The list item follows the record.
  auto* item = control<QTreeWidget>(window.get(), "lvAccounts")->currentItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(0).toStdString(), "dave_mail_isp");
  EXPECT_EQ(item->text(1).toStdString(), "Dave@NewDomain.example");
  // The window's checked-in box is checked for an ISP mailbox, while for a group mailbox it is
  // disabled.
  EXPECT_TRUE(control<QCheckBox>(window.get(), "cbCheckedIn")->isChecked());
  window->done(0);
}

TEST_F(AccountDialogTest, AGroupMailboxIsSavedAndLoadsBackInGroupMode) {
  auto window = openWindow();
  long created = 0;
  newMailbox(window.get(), [&](TfAccount& dialog) {
    created = dialog.Id();
    type(dialog, "edUsrAddress", "sales@example.org");
    type(dialog, "edUsrISPLogin", "sales");
    type(dialog, "edUsrISPPassword", "pw");
    // Switching to group mode moves the ISP login into the local login field, empties the ISP
    // field and disables the ISP server field.
    click(&dialog, "cbUsrAlias");
    // The login and password move over to the local fields.
    EXPECT_EQ(field(dialog, "edUsrQKLogin"), "sales");
    EXPECT_EQ(field(dialog, "edUsrISPLogin"), "");
    EXPECT_FALSE(control<QLineEdit>(&dialog, "edUsrISPPOPServer")->isEnabled());
    EXPECT_FALSE(control<QRadioButton>(&dialog, "cbUsrAllMailRetrieval")->isChecked());
    click(&dialog, "Button4");  // Apply
    // After Apply the record no longer counts as new, so the Cancel that follows does not ask the
    // delete question asked for new mailboxes.
    EXPECT_FALSE(dialog.NewRecord());
    click(&dialog, "Button6");  // Cancel after Apply keeps what was applied
  });
  std::optional<TMailboxRecord> saved = mailboxes().Read(created);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->GroupDelivered());
  // A group mailbox is saved with conAll 0, unlike the 1 of ISP mode.
  EXPECT_EQ(saved->conAll, 0);
  EXPECT_EQ(saved->popLogin, "sales");
  EXPECT_FALSE(control<QCheckBox>(window.get(), "cbCheckedIn")->isEnabled());

  auto run = openMailbox(window.get(), created, [&](TfAccount& dialog) {
    EXPECT_TRUE(control<QRadioButton>(&dialog, "cbUsrAlias")->isChecked());
    EXPECT_FALSE(control<QRadioButton>(&dialog, "cbUsrAllMailRetrieval")->isChecked());
    EXPECT_EQ(field(dialog, "edUsrQKLogin"), "sales");
    EXPECT_EQ(field(dialog, "edUsrQKPassword"), "pw");
    EXPECT_FALSE(control<QLineEdit>(&dialog, "edUsrISPLogin")->isEnabled());
    EXPECT_TRUE(control<QLineEdit>(&dialog, "edUsrQKLogin")->isEnabled());
    click(&dialog, "Button5");
  });
  EXPECT_TRUE(run.shown);
  EXPECT_FALSE(run.leftOpen);
  window->done(0);
}

TEST_F(AccountDialogTest, AnISPMailboxLoadsBackInISPMode) {
  // The helper's defaults, no group flag and conAll 1, make an ISP mailbox.
  long id = addMailbox("ann@example.org", "ann");
  auto window = openWindow();
  auto run = openMailbox(window.get(), id, [&](TfAccount& dialog) {
    EXPECT_TRUE(control<QRadioButton>(&dialog, "cbUsrAllMailRetrieval")->isChecked());
    EXPECT_FALSE(control<QRadioButton>(&dialog, "cbUsrAlias")->isChecked());
    EXPECT_EQ(field(dialog, "edUsrISPLogin"), "ann");
    EXPECT_EQ(field(dialog, "edUsrAddress"), "ann@example.org");
    EXPECT_FALSE(control<QLineEdit>(&dialog, "edUsrQKLogin")->isEnabled());
    EXPECT_EQ(control<QLineEdit>(&dialog, "edUsrISPPassword")->echoMode(), QLineEdit::Password);
    click(&dialog, "Button6");
  });
  EXPECT_TRUE(run.shown);
  EXPECT_TRUE(mailboxes().Read(id));  // Cancel on a mailbox that was there keeps it
  window->done(0);
}

// what names the case in failure output, fill puts the dialog into the refused state, and message
// is the text expected both from LastMessage and in a recorded box.
struct RefusedCase {
  const char* what;
  std::function<void(TfAccount&)> fill;
  const char* message;
};

TEST_F(AccountDialogTest, WhatCannotBeSavedIsRefusedAndNothingIsWritten) {
  // This mailbox supplies the address and login that two of the cases duplicate.
  addMailbox("taken@example.org", "takenlogin");
  const RefusedCase cases[] = {
      {"no address", [](TfAccount& d) { type(d, "edUsrISPLogin", "x"); type(d, "edUsrISPPassword", "x"); },
       kAddressRequired},
      {"no mode",
       [](TfAccount& d) {
         type(d, "edUsrAddress", "x@example.org");
         // Unchecking the default ISP button leaves neither mode chosen.
         control<QRadioButton>(&d, "cbUsrAllMailRetrieval")->setChecked(false);
       },
       kOptionRequired},
      {"no ISP password", [](TfAccount& d) { type(d, "edUsrAddress", "x@example.org"); type(d, "edUsrISPLogin", "x"); },
       kISPLoginRequired},
      {"address of another mailbox, other case",
       [](TfAccount& d) {
         // The address differs from the existing one only in letter case, yet is expected to be
         // refused, so address comparison ignores case.
         type(d, "edUsrAddress", "TAKEN@example.ORG");
         type(d, "edUsrISPLogin", "x");
         type(d, "edUsrISPPassword", "x");
       },
       kISPAccountExists},
      {"login of another mailbox, group mode",
       [](TfAccount& d) {
         type(d, "edUsrAddress", "x@example.org");
         click(&d, "cbUsrAlias");
         // "TakenLogin" against "takenlogin" is refused as well: logins are compared without
         // regard to case.
         type(d, "edUsrQKLogin", "TakenLogin");
         type(d, "edUsrQKPassword", "x");
       },
       kGroupAccountExists},
      {"no local login, group mode",
       [](TfAccount& d) {
         type(d, "edUsrAddress", "x@example.org");
         click(&d, "cbUsrAlias");
         type(d, "edUsrQKPassword", "x");
       },
       kQKLoginRequired},
  };
  auto window = openWindow();
  for (const RefusedCase& c : cases) {
    // Boxes are cleared for each case, so boxShown sees only this case's messages.
    boxes_.clear();
    long created = 0;
    auto run = newMailbox(window.get(), [&](TfAccount& dialog) {
      created = dialog.Id();
      c.fill(dialog);
      click(&dialog, "Button4");  // Apply
      EXPECT_EQ(dialog.LastMessage(), c.message) << c.what;
      click(&dialog, "Button5");  // Close validates again and stays open
      EXPECT_TRUE(dialog.isVisible()) << c.what;
      click(&dialog, "Button6");  // Cancel
    });
    EXPECT_TRUE(run.shown) << c.what;
    EXPECT_TRUE(boxShown(c.message)) << c.what;
    // Cancel on the refused new mailbox must leave no record under the id New gave it.
    EXPECT_FALSE(mailboxes().Read(created)) << c.what << ": the blank record stays behind";
    // Nothing with the typed address may have reached the store by some other path either.
    EXPECT_FALSE(byAddress("x@example.org")) << c.what;
  }
  window->done(0);
}

TEST_F(AccountDialogTest, ASaveThatFailsIsToldAndKeepsTheDialogOpen) {
  long id = addMailbox("gone@example.org", "gone");
  auto window = openWindow();
  auto run = openMailbox(window.get(), id, [&](TfAccount& dialog) {
    // The record goes away behind the open dialog, so the save on Button5 fails.
    mailboxes().Delete(id);  // someone else deletes it meanwhile
    type(dialog, "edUsrFirstName", "Changed");
    click(&dialog, "Button5");
    EXPECT_TRUE(dialog.isVisible());
  });
  // leftOpen is true because withAccountDialog had to close the dialog that stayed up after the
  // failed save.
  EXPECT_TRUE(run.leftOpen);
  EXPECT_TRUE(boxShown("The mailbox could not be saved"));
  window->done(0);
}

TEST_F(AccountDialogTest, TheForwardListComparesWholeAddresses) {
  // "al" is contained in "sal", so adding and removing these two shows whether entries are matched
  // as whole addresses or by part.
  addMailbox("al@example.org", "al");
  addMailbox("sal@example.org", "sal");
  long id = addMailbox("list@example.org", "list", true, 0);
  auto window = openWindow();
  openMailbox(window.get(), id, [&](TfAccount& dialog) {
    // The choice list holds every active mailbox in sorted order, including joe from makeStore and
    // the opened mailbox itself.
    EXPECT_EQ(listed(dialog, "lbForwardMailbox"),
              (std::vector<std::string>{"al@example.org", "joe@example.org", "list@example.org", "sal@example.org"}));
    pick(dialog, "lbForwardMailbox", "sal@example.org");
    click(&dialog, "Button1");
    pick(dialog, "lbForwardMailbox", "al@example.org");
    click(&dialog, "Button1");
    // al is still the current item, so this second add must not add it again.
    click(&dialog, "Button1");  // a second time: no duplicate
    EXPECT_EQ(listed(dialog, "lbForwardTo"), (std::vector<std::string>{"al@example.org", "sal@example.org"}));
    pick(dialog, "lbForwardTo", "sal@example.org");
    click(&dialog, "Button3");
    EXPECT_EQ(listed(dialog, "lbForwardTo"), std::vector<std::string>{"al@example.org"});
    click(&dialog, "Button5");
  });
  EXPECT_EQ(mailboxes().Read(id)->forward, std::vector<std::string>{"al@example.org"});
  window->done(0);
}

// "Cancel" on a mailbox that "New Mailbox" made asks the window's delete
// question; the answer decides whether the record goes, and the dialog
// closes either way.
TEST_F(AccountDialogTest, CancelOnANewMailboxAsksBeforeTakingItsRecordBack) {
  // Each answer gets its own window and records, so the two rounds do not share a list or a store.
  for (int answer : {platform::IDYES, platform::IDNO}) {
    SCOPED_TRACE(answer == platform::IDYES ? "yes" : "no");
    boxes_.clear();
    // The answer is set before the window opens, so it applies to the question asked on Cancel.
    answerQuestions(answer);
    auto window = openWindow();
    auto* list = control<QTreeWidget>(window.get(), "lvAccounts");
    int before = list->topLevelItemCount();
    long created = 0;
    auto run = newMailbox(window.get(), [&](TfAccount& dialog) {
      created = dialog.Id();
      // New adds a list item titled "New" and selects it while the dialog is open.
      EXPECT_EQ(list->topLevelItemCount(), before + 1);
      EXPECT_EQ(list->currentItem()->text(0).toStdString(), "New");
      type(dialog, "edUsrAddress", "half@example.org");
      click(&dialog, "Button6");
    });
    ASSERT_GT(created, 0);
    EXPECT_FALSE(run.leftOpen);
    // Only the delete question appears: Cancel runs no validation of the half-filled address.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, kDeleteAccountQuestion);
    const bool deleted = answer == platform::IDYES;
    EXPECT_EQ(mailboxes().Read(created).has_value(), !deleted);
    // The list item goes with the record on Yes and stays on No.
    EXPECT_EQ(list->topLevelItemCount(), deleted ? before : before + 1);
    window->done(0);
  }
}

TEST_F(AccountDialogTest, DeleteAsksAndARefusalKeepsTheDialog) {
  long id = addMailbox("old@example.org", "old");
  auto window = openWindow();
  // No answers the delete question, so the dialog stays up and withAccountDialog closes it.
  answerQuestions(platform::IDNO);
  auto kept = openMailbox(window.get(), id, [&](TfAccount& dialog) {
    click(&dialog, "Button7");
    EXPECT_TRUE(dialog.isVisible());
  });
  EXPECT_TRUE(kept.leftOpen);
  EXPECT_TRUE(boxShown(kDeleteAccountQuestion));
  EXPECT_TRUE(mailboxes().Read(id));
  answerQuestions(platform::IDYES);
  // Yes deletes the mailbox and closes the dialog through its own handler.
  auto deleted = openMailbox(window.get(), id, [&](TfAccount& dialog) { click(&dialog, "Button7"); });
  EXPECT_FALSE(deleted.leftOpen);
  EXPECT_FALSE(mailboxes().Read(id));
  window->done(0);
}

TEST_F(AccountDialogTest, AnAddressWithoutDomainRegistersNoEmptyDomain) {
  // With an empty local domain name and an address without "@", nothing may be added to the domain
  // table, not even an empty name.
  RegWriteString("Server", "Local Domain Name", "");
  loadSettings();
  auto window = openWindow();
  std::vector<std::string> before = domains();
  newMailbox(window.get(), [&](TfAccount& dialog) {
    type(dialog, "edUsrAddress", "nodomain");
    type(dialog, "edUsrISPLogin", "nodomain");
    type(dialog, "edUsrISPPassword", "pw");
    click(&dialog, "Button5");
  });
  EXPECT_TRUE(byAddress("nodomain"));
  EXPECT_EQ(domains(), before);
  window->done(0);
}

// Both the group title and the note are rebuilt from the two address fields as they change, with
// "\r\n" ending each line of the note.
TEST_F(AccountDialogTest, TheMasqueradeExplanationFollowsBothAddresses) {
  auto window = openWindow();
  newMailbox(window.get(), [&](TfAccount& dialog) {
    type(dialog, "edUsrAddress", "me@example.org");
    type(dialog, "edOpenMailAddress", "boss@example.com");
    EXPECT_EQ(control<QGroupBox>(&dialog, "gbMasquerade")->title().toStdString(),
              "Address masquerading for me@example.org");
    EXPECT_EQ(control<QLabel>(&dialog, "lMasqueradeNote")->text().toStdString(),
              "The \"To:\" field on incoming messages to: me@example.org will be changed to: boss@example.com\r\n"
              "The \"From:\" field on outgoing messages from: boss@example.com will be changed to: me@example.org\r\n");
    click(&dialog, "Button6");
  });
  window->done(0);
}

}  // namespace
}  // namespace qp
