// Pictures of every page of the settings window at its own size, saved as
// PNG files under <build>/artifacts/ for a person to look at.  The test
// checks that each picture was made and that no page is blank.
#include <QImage>
#include <QPixmap>
#include <QRadioButton>
#include <QTabWidget>

#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/LogWriter.h"
#include "platform/MachineRoot.h"
#include "store/Directory.h"
#include "store/StoreColumns.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// One picture: the PNG file name without its extension, and the object names of the page and
// sub-page to bring forward.
struct Page {
  const char* file;
  const char* page;     // on the main page control
  const char* subPage;  // on that page's own page control, when it has one
};

// The remote connection, events and queues pages have sub-pages, and each sub-page gets a picture
// of its own.
const Page kPages[] = {
    {"applet-local-mailboxes", "tsLocalMailboxes", nullptr},
    {"applet-remote-servers", "tsRemoteConnection", "tsRemoteServers"},
    {"applet-connection", "tsRemoteConnection", "tsConnection"},
    {"applet-connection-schedule", "tsRemoteConnection", "tsSchedule"},
    {"applet-startup", "tsStartup", nullptr},
    {"applet-events-remote", "tsEvents", "tsEventsISP"},
    {"applet-events-smtp", "tsEvents", "tsEventsSMTP"},
    {"applet-events-pop", "tsEvents", "tsEventsPOP"},
    {"applet-queues-incoming", "tsQueues", "tsInQueue"},
    {"applet-queues-outgoing", "tsQueues", "tsOutQueue"},
    {"applet-routing", "tsRouting", nullptr},
    {"applet-about", "tsAbout", nullptr},
};

// The number of distinct colours in the picture: a blank page has one or two.
int colours(const QImage& image) {
  // Every second pixel in each direction is sampled. This reads a quarter of the pixels and still
  // meets text and borders, which give far more than one or two colours.
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

class ScreenshotsTest : public test::AppletTest {
 protected:
  // Brings page (and its sub-page) to the front; false when one is missing.
  static bool showPage(QWidget* window, const Page& page) {
    // The sub-page's page control is taken as the first QTabWidget found under the page, so each
    // page is expected to hold at most one.
    QWidget* tab = window->findChild<QWidget*>(page.page);
    if (!tab) return false;
    window->findChild<QTabWidget*>("pcMain")->setCurrentWidget(tab);
    if (!page.subPage) return true;
    QWidget* sub = window->findChild<QWidget*>(page.subPage);
    if (!sub) return false;
    tab->findChild<QTabWidget*>()->setCurrentWidget(sub);
    return true;
  }
  // The folder is created on each call, so pictures save into a fresh build tree.
  fs::path folder() const {
    fs::path dir = test::buildDir() / "artifacts";
    fs::create_directories(dir);
    return dir;
  }
  // Saves a picture of widget as name.png; false for a blank one.
  bool picture(QWidget* widget, const std::string& name) {
    QApplication::processEvents();
    // Events are processed first, so pending layout and paint are done before grab renders the
    // widget at its current size.
    QImage image = widget->grab().toImage();
    fs::path file = folder() / (name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()))) << file;
    // More than 8 sampled colours counts as not blank. A failed save is reported on its own
    // through EXPECT.
    return colours(image) > 8;
  }
};

// A post office of a few dozen people: mailboxes of every kind, mail
// waiting both ways and a day of logs.
struct Office {
  // Thirty people. Each address is the lowercased first name at example.org, and every first name
  // here is different, so each address is unique.
  static constexpr const char* kPeople[][2] = {
      {"Anna", "Berg"},   {"Ben", "Carter"},  {"Chloe", "Dubois"}, {"David", "Evans"},  {"Emma", "Fischer"},
      {"Felix", "Garcia"}, {"Grace", "Hall"},   {"Henry", "Ito"},    {"Iris", "Jansen"},  {"Jack", "Klein"},
      {"Kate", "Lopez"},  {"Liam", "Meyer"},  {"Mia", "Novak"},    {"Noah", "Olsen"},   {"Olivia", "Park"},
      {"Paul", "Quinn"},  {"Rosa", "Rossi"},  {"Sam", "Schmidt"},  {"Tara", "Tanaka"},  {"Umar", "Usman"},
      {"Vera", "Vogel"},  {"Will", "Walsh"},  {"Xena", "Xu"},      {"Yara", "Young"},   {"Zoe", "Zimmer"},
      {"Adam", "Ahn"},    {"Bella", "Brown"}, {"Carl", "Cole"},    {"Dana", "Diaz"},    {"Eli", "Engel"}};

  static std::string address(int person) {
    std::string first = kPeople[person][0];
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return first + "@example.org";
  }

  static void fill(const std::string& dataPath) {
    TDirectory mailboxes(dataPath);
    for (int person = 0; person < static_cast<int>(std::size(kPeople)); ++person) {
      TMailboxRecord record = *mailboxes.Read(mailboxes.CreateBlank());
      record.address = address(person);
      record.firstName = kPeople[person][0];
      record.lastName = kPeople[person][1];
      record.popLogin = record.address.substr(0, record.address.find('@'));
      record.password = "pw";
      record.popServer = person % 4 == 3 ? "" : "pop.provider.example";
      record.conAll = person % 5 == 4 ? 0 : 1;
      record.flag = person % 4 == 3 ? "A" : " ";
      if (person % 4 == 3) record.conAll = 0;
      mailboxes.Write(record);
    }
    for (const char* group : {"sales@example.org", "support@example.org", "office@example.org"}) {
      TMailboxRecord record = *mailboxes.Read(mailboxes.CreateBlank());
      record.address = group;
      record.popLogin = std::string(group).substr(0, std::string(group).find('@'));
      record.password = "pw";
      record.flag = "A";
      record.conAll = 0;
      record.forward = {address(0), address(1), address(2)};
      record.masquerade = "info@example.org";
      mailboxes.Write(record);
    }
    const char* subjects[] = {"Quarterly figures", "Lunch on Friday?", "Re: the new price list",
                              "Invoice 2026-118", "Meeting notes", "Fw: delivery schedule",
                              "Holiday rota", "Re: Re: printer on the second floor"};
    TStoreTable messages(dataPath, kMessagesTable);
    // The 24 messages alternate. Even n is outgoing, status 1, from person n % 30. Odd n is
    // incoming, status 0, to person (n * 7) % 30; n = 1 goes to person 7, Henry. That gives 12
    // outgoing rows, which the later check of more than 10 relies on.
    for (int n = 0; n < 24; ++n) {
      bool out = n % 2 == 0;
      messages.StartAppend();
      messages.SetInteger(col::msg::kId, 9000 + n);
      messages.SetText(col::msg::kInOut, out ? "Out" : "In");
      messages.SetInteger(col::msg::kStatus, out ? 1 : 0);
      messages.SetInteger(col::msg::kToRel, 1);
      messages.SetText(col::msg::kFrId, out ? address(n % 30) : "orders@supplier.example");
      messages.SetText(col::msg::kToId, out ? "" : address((n * 7) % 30));
      messages.SetText(col::msg::kSubject, subjects[n % 8]);
      std::string far = "contact" + std::to_string(n) + "@customer" + std::to_string(n % 5) + ".example";
      messages.SetText(col::msg::kToRec,
                       JoinMemoLinesCrLf({MakeRecipientLine("", "Main", "", "Ready", "Internet", far, "")}));
      messages.Append();
    }
  }

  static void logs() {
    auto now = std::chrono::system_clock::now();
    const char* kinds[] = {kLogISP, kLogSMTP, kLogPOP};
    for (const char* kind : kinds) {
      fs::path path = LogFilePath(kind, now);
      fs::create_directories(path.parent_path());
      std::ofstream log(path, std::ios::binary);
      // One line every 3 minutes over 8 hours from 08:00 gives 480 / 3 = 160 lines per kind. That
      // is the 160 the SMTP view must show, since it is under the 200 kept. The seconds field,
      // minute % 59, only varies the stamps.
      for (int minute = 0; minute < 8 * 60; minute += 3) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-12-12 %02d:%02d:%02d", 8 + minute / 60, minute % 60, minute % 59);
        // The named person rotates with the line: line k names person k % 30.
        std::string who = address((minute / 3) % 30);
        std::string line = std::string(kind) == kLogSMTP ? "Message from " + who + " accepted for 2 recipient(s)."
                           : std::string(kind) == kLogPOP ? "User " + who + " logged in, 3 message(s) collected."
                                                          : "Connected to pop.provider.example, checking " + who;
        log << stamp << " , " << line << "\r\n";
      }
    }
  }
};

// A peer, the RAS entry and the host names are written before loadSettings, so the remote and
// connection pages have values to show.
TEST_F(ScreenshotsTest, EveryPageIsPictured) {
  makeStore();
  addPeer("provider");
  RegWriteString("RAS", "Entry", "provider");
  RegWriteString("RAS", "RASUser", "joe");
  RegWriteInteger("RAS", "Active", 1);
  RegWriteString("Server", "POP Host", "pop.example.net");
  RegWriteString("Server", "SMTP Host", "smtp.example.net");
  RegWriteString("Server", "Local Domain Name", "example.org");
  loadSettings();

  fs::path folder = test::buildDir() / "artifacts";
  fs::create_directories(folder);
  auto window = openWindow();
  window->setWindowTitle("Quillpost");
  // Status is refreshed once by hand, so no page depends on a timer having run.
  window->RefreshServerStatus();
  for (const Page& page : kPages) {
    ASSERT_TRUE(showPage(window.get(), page)) << page.page;
    QApplication::processEvents();
    QImage picture = window->grab().toImage();
    fs::path file = folder / (std::string(page.file) + ".png");
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
    // The picture must be the window's own size, so each page is captured as the window shows it.
    EXPECT_EQ(picture.size(), window->size());
    EXPECT_GT(colours(picture), 8) << page.file;
  }
  window->done(0);
}

TEST_F(ScreenshotsTest, ThePagesWithContentAndTheAccountDialogArePictured) {
  makeStore();
  RegWriteString("Server", "Local Domain Name", "example.org");
  // All three log views are turned on so the events pages have lines to show.
  for (const char* kind : {"ISP", "SMTP", "POP"}) RegWriteString("Server", std::string("Log to windows ") + kind, "1");
  loadSettings();
  Office::fill(data_.path().string() + "/");
  Office::logs();
  auto window = openWindow();
  window->setWindowTitle("Quillpost");
  window->RefreshServerStatus();
  // Office::fill writes straight to the store, so the list, logs and both queues are loaded by
  // hand here rather than waiting for timers or clicks.
  window->LoadMailboxList();
  window->LogTimerTimer();
  control<QPushButton>(window.get(), "bRefreshInQueue")->click();
  control<QPushButton>(window.get(), "bRefreshOutQueue")->click();
  auto* pages = window->findChild<QTabWidget*>("pcMain");
  const Page kContent[] = {
      {"applet-content-local-mailboxes", "tsLocalMailboxes", nullptr},
      {"applet-content-queues-incoming", "tsQueues", "tsInQueue"},
      {"applet-content-queues-outgoing", "tsQueues", "tsOutQueue"},
      {"applet-content-events-remote", "tsEvents", "tsEventsISP"},
      {"applet-content-events-smtp", "tsEvents", "tsEventsSMTP"},
      {"applet-content-events-pop", "tsEvents", "tsEventsPOP"},
  };
  auto* list = control<QTreeWidget>(window.get(), "lvAccounts");
  // A row is chosen so the mailboxes page shows a selection.
  list->setCurrentItem(list->topLevelItem(2));
  for (const Page& page : kContent) {
    ASSERT_TRUE(showPage(window.get(), page)) << page.page;
    EXPECT_TRUE(picture(window.get(), page.file)) << page.file;
  }
  EXPECT_GT(control<QListWidget>(window.get(), "lbOutQueue")->count(), 10);
  // Office::logs wrote 160 SMTP lines, fewer than the 200 kept, so all of them show.
  EXPECT_EQ(control<QListWidget>(window.get(), "lbSMTP")->count(), 160);

  // The dialog's three pages, on a group mailbox with a forward list.
  pages->setCurrentWidget(window->findChild<QWidget*>("tsLocalMailboxes"));
  // Column 0 holds the login part, "sales", which is how the group mailbox is found.
  auto found = list->findItems("sales", Qt::MatchExactly, 0);
  ASSERT_EQ(found.size(), 1);
  list->setCurrentItem(found.front());
  auto run = test::withAccountDialog(
      window.get(),
      [&](TfAccount& dialog) {
        auto* tabs = dialog.findChild<QTabWidget*>("pcAccount");
        const char* names[] = {"account-mailbox-settings", "account-forward-list", "account-advanced-settings"};
        // Each of the dialog's three tabs is pictured. Button6Click then closes the dialog so
        // withAccountDialog returns.
        for (int tab = 0; tab < 3; ++tab) {
          tabs->setCurrentIndex(tab);
          EXPECT_TRUE(picture(&dialog, names[tab])) << names[tab];
        }
        dialog.Button6Click();
      },
      [&] { control<QPushButton>(window.get(), "bModifyMailbox")->click(); });
  EXPECT_TRUE(run.shown);
  // And an ISP mailbox's first page.
  list->setCurrentItem(list->findItems("anna", Qt::MatchExactly, 0).front());
  test::withAccountDialog(
      window.get(),
      [&](TfAccount& dialog) {
        EXPECT_TRUE(picture(&dialog, "account-mailbox-settings-isp"));
        dialog.Button6Click();
      },
      [&] { control<QPushButton>(window.get(), "bModifyMailbox")->click(); });
  window->done(0);
}

// The mailbox list's four styles, pictured and told apart by where they
// put the items: "Large icons" a grid of big icons with the captions below,
// "Small icons" small icons flowing in rows across the width, "List" one
// column of rows, "Details" the columns with their header.
TEST_F(ScreenshotsTest, TheFourListStylesLookAsTheirNamesSay) {
  makeStore();
  loadSettings();
  Office::fill(data_.path().string() + "/");
  auto window = openWindow();
  window->setWindowTitle("Quillpost");
  window->LoadMailboxList();
  auto* tree = control<QTreeWidget>(window.get(), "lvAccounts");
  auto* icons = control<QListView>(window.get(), "lvAccountsIcons");
  // Thirty people, three groups and the store's own mailbox give 34 rows, well over 20.
  ASSERT_GT(tree->topLevelItemCount(), 20);
  tree->setCurrentItem(tree->topLevelItem(0));
  QWidget* page = window->findChild<QWidget*>("tsLocalMailboxes");
  const struct {
    int view;
    const char* file;
  } styles[] = {{kLargeIconsView, "applet-list-large-icons"},
                {kSmallIconsView, "applet-list-small-icons"},
                {kListView, "applet-list-list"},
                {kDetailsView, "applet-list-details"}};
  std::vector<QImage> pictures;
  for (const auto& style : styles) {
    SCOPED_TRACE(style.file);
    // Details shows the tree with its header; the other three styles show lvAccountsIcons instead.
    window->SetAccountView(style.view);
    EXPECT_TRUE(picture(page, style.file));
    pictures.push_back(page->grab().toImage());
    const bool details = style.view == kDetailsView;
    EXPECT_EQ(tree->isVisible(), details);
    EXPECT_EQ(icons->isVisible(), !details);
    if (details) {
      EXPECT_FALSE(tree->isHeaderHidden());
      EXPECT_FALSE(tree->isColumnHidden(1));
      continue;
    }
    // The first two items' rectangles tell the layouts apart. In List they share a left edge with
    // the second lower down. In both icon styles they share a top, with the second wholly to the
    // right of the first.
    const QRect first = icons->visualRect(icons->model()->index(0, 0));
    const QRect second = icons->visualRect(icons->model()->index(1, 0));
    if (style.view == kListView) {
      EXPECT_EQ(second.left(), first.left());
      EXPECT_GT(second.top(), first.top());
    } else {
      EXPECT_EQ(second.top(), first.top());
      EXPECT_GT(second.left(), first.right());
    }
    // Large icons are 32 by 32; Small icons and List both use 16 by 16.
    EXPECT_EQ(icons->iconSize(), style.view == kLargeIconsView ? QSize(32, 32) : QSize(16, 16));
    // Large icons put the caption under the icon: a cell taller than wide
    // enough for one line of text.
    if (style.view == kLargeIconsView) EXPECT_GT(first.height(), 40);
    else EXPECT_LT(first.height(), 30);
  }
  // Every pair of the four pictures must differ, so no two styles render alike.
  for (std::size_t a = 0; a < pictures.size(); ++a)
    for (std::size_t b = a + 1; b < pictures.size(); ++b)
      EXPECT_NE(pictures[a], pictures[b]) << styles[a].file << " and " << styles[b].file << " look the same";
  // The styles share the choice: what is chosen in one is chosen in all.
  window->SetAccountView(kSmallIconsView);
  // Choosing row 3 in the icon view makes tree row 3 current, so both views keep one shared
  // choice.
  icons->setCurrentIndex(icons->model()->index(3, 0));
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(3));
  window->done(0);
}

}  // namespace
}  // namespace qp
