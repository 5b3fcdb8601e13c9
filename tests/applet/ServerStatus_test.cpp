// The settings window's view of the server against real processes: a
// vexo32 tray program, the vexo32 service installed, started and stopped
// through the window's button and the service manager layer, no service at
// all, and a service that never gets to running.
#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <QTabWidget>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <thread>

#include "applet/ServiceControl.h"
#include "platform/ServerLockFile.h"
#include "platform/ServiceManager.h"
#include "platform/WindowDirectory.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

class ServerStatusTest : public test::AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    makeStore();
    // The servers listen on free ports and make no Internet passes.
    RegWriteString("Server", "SMTP Listener Port", std::to_string(test::reserveLoopbackPort()));
    RegWriteString("Server", "POP Listener Port", std::to_string(test::reserveLoopbackPort()));
    RegWriteInteger("ISP", "ISP Server On", 0);
    ::setenv("QUILLPOST_ADMIN_PORT", std::to_string(test::reserveLoopbackPort()).c_str(), 1);
    loadSettings();
  }
  void TearDown() override {
    if (pid_t pid = platform::ServiceProcessId(kServerServiceName)) ::kill(pid, SIGKILL);
    ::unsetenv("QUILLPOST_ADMIN_PORT");
    AppletTest::TearDown();
  }

  std::unique_ptr<test::ChildProcess> startTray() {
    auto tray = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::programPath("vexo32").string()},
        std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"});
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!platform::findWindow("TfInvisible", "") && std::chrono::steady_clock::now() < until &&
           tray->running())
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(platform::findWindow("TfInvisible", "").has_value()) << tray->output();
    return tray;
  }
  void installService() {
    test::CommandResult installed = test::runCommand(test::programPath("vexo32").string() + " -I 2>&1");
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  static std::string status(QWidget* window) {
    return control<QLabel>(window, "lServerStatus")->text().toStdString();
  }
  static std::string buttonText(QWidget* window) {
    return control<QPushButton>(window, "cbStartQuillpost")->text().toStdString();
  }
};

TEST_F(ServerStatusTest, NoServiceInstalled) {
  auto window = openWindow();
  window->RefreshServerStatus();
  EXPECT_EQ(status(window.get()), "Quillpost NT service is not running.");
  EXPECT_EQ(buttonText(window.get()), "Start up Quillpost service");
  control<QPushButton>(window.get(), "cbStartQuillpost")->click();
  EXPECT_TRUE(boxShown(kServiceNotInstalled));
  window->done(0);
}

TEST_F(ServerStatusTest, TheTrayProgramIsFoundWhileItRuns) {
  auto tray = startTray();
  auto window = openWindow();
  window->RefreshServerStatus();
  EXPECT_TRUE(window->TrayFound());
  EXPECT_EQ(status(window.get()), "Quillpost up.");
  EXPECT_EQ(buttonText(window.get()), "Shut down Quillpost");

  // Once the tray program has ended the window says so again.
  tray->signal(SIGKILL);
  ASSERT_NE(tray->wait(30s), -1);
  window->RefreshServerStatus();
  EXPECT_FALSE(window->TrayFound());
  EXPECT_EQ(status(window.get()), "Quillpost NT service is not running.");
  window->done(0);
}

// vexo32 -N, as scripts/run starts it, is neither the tray program nor the
// service; it holds the machine root's server lock and is up.
TEST_F(ServerStatusTest, AForegroundServerIsFoundByItsLock) {
  installService();  // installed, but not what runs
  test::ChildProcess server({test::programPath("vexo32").string(), "-N"},
                            {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"});
  auto until = std::chrono::steady_clock::now() + 30s;
  while (platform::serverLockHolder() == 0 && server.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(platform::serverLockHolder(), server.pid()) << server.output();

  auto window = openWindow();
  window->RefreshServerStatus();
  EXPECT_EQ(window->ForegroundServer(), server.pid());
  EXPECT_EQ(status(window.get()), "Quillpost up.");
  EXPECT_EQ(buttonText(window.get()), "Shut down Quillpost");
  // A picture of the page for a person to look at.
  window->findChild<QTabWidget*>("pcMain")->setCurrentWidget(window->findChild<QWidget*>("tsStartup"));
  QApplication::processEvents();
  std::filesystem::create_directories(test::buildDir() / "artifacts");
  EXPECT_TRUE(window->grab().save(
      QString::fromStdString((test::buildDir() / "artifacts" / "applet-startup-foreground-server.png").string())));
  control<QPushButton>(window.get(), "cbStartQuillpost")->click();
  EXPECT_TRUE(boxShown(ForegroundServerMessage(server.pid())));
  EXPECT_EQ(ServiceGetState("", kServerServiceName), 1);  // no service was started beside it

  server.signal(SIGTERM);
  ASSERT_NE(server.wait(30s), -1);
  window->RefreshServerStatus();
  EXPECT_EQ(window->ForegroundServer(), 0);
  EXPECT_EQ(status(window.get()), "Quillpost NT service is not running.");
  window->done(0);
}

TEST_F(ServerStatusTest, TheButtonStartsAndStopsTheService) {
  installService();
  auto window = openWindow();
  window->RefreshServerStatus();
  EXPECT_EQ(status(window.get()), "Quillpost NT service is not running.");
  ASSERT_EQ(ServiceGetState("", kServerServiceName), 1);

  control<QPushButton>(window.get(), "cbStartQuillpost")->click();
  EXPECT_EQ(ServiceGetState("", kServerServiceName), 4);
  EXPECT_EQ(status(window.get()), "Quillpost NT service is running.");
  EXPECT_EQ(buttonText(window.get()), "Shut down Quillpost service");

  control<QPushButton>(window.get(), "cbStartQuillpost")->click();
  EXPECT_EQ(ServiceGetState("", kServerServiceName), 1);
  EXPECT_EQ(status(window.get()), "Quillpost NT service is not running.");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front().text;
  window->done(0);
}

TEST_F(ServerStatusTest, WithTheTrayProgramRunningTheButtonWarnsAndStillActs) {
  installService();
  auto tray = startTray();
  auto window = openWindow();
  control<QPushButton>(window.get(), "cbStartQuillpost")->click();
  EXPECT_TRUE(boxShown(kTrayRunningWarning));
  // The start is asked for, but only one server runs on a machine root: the
  // service ends at once while the tray program serves.
  EXPECT_EQ(ServiceGetState("", kServerServiceName), 1);
  window->done(0);
}

TEST_F(ServerStatusTest, AServiceThatNeverRunsIsWaitedForBoundedly) {
  // A process that never talks to the manager stays start-pending with its
  // check point at 0.
  platform::ServiceConfig config;
  config.name = "Silent Service";
  config.displayName = "Silent Service";
  config.command = {"/bin/sleep", "120"};
  ASSERT_EQ(platform::CreateService(config), 0u);
  ServiceWaitBounds bounds{10ms, 50ms, 1500ms};
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ServiceStartAndWait("", "Silent Service", bounds));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(ServiceGetState("", "Silent Service"), 2);
  if (pid_t pid = platform::ServiceProcessId("Silent Service")) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qp
