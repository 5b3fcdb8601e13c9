// Pictures of every page of the settings window at its own size, saved as
// PNG files under <build>/artifacts/ for a person to look at.  The test
// checks that each picture was made and that no page is blank.
#include <QImage>
#include <QPixmap>
#include <QRadioButton>
#include <QTabWidget>

#include <filesystem>
#include <set>

#include "platform/MachineRoot.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

struct Page {
  const char* file;
  const char* page;     // on the main page control
  const char* subPage;  // on that page's own page control, when it has one
};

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
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

class ScreenshotsTest : public test::AppletTest {};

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
  window->RefreshServerStatus();
  auto* pages = window->findChild<QTabWidget*>("pcMain");
  for (const Page& page : kPages) {
    QWidget* tab = window->findChild<QWidget*>(page.page);
    ASSERT_NE(tab, nullptr) << page.page;
    pages->setCurrentWidget(tab);
    if (page.subPage) {
      QWidget* sub = window->findChild<QWidget*>(page.subPage);
      ASSERT_NE(sub, nullptr) << page.subPage;
      tab->findChild<QTabWidget*>()->setCurrentWidget(sub);
    }
    QApplication::processEvents();
    QImage picture = window->grab().toImage();
    fs::path file = folder / (std::string(page.file) + ".png");
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
    EXPECT_EQ(picture.size(), window->size());
    EXPECT_GT(colours(picture), 8) << page.file;
  }
  window->done(0);
}

}  // namespace
}  // namespace qp
