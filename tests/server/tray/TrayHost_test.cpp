// The tray host on the offscreen desktop: the hidden main window and its
// icon, the menu and double click that start the control panel, "Shutdown"
// and the admin "EXIT" that run the shutdown sequence with its window, and
// screenshots of the shutdown window and the tray menu.
#include "server/tray/TrayHost.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/WindowDirectory.h"
#include "platform/gui/ShellTray.h"
#include "server/admin/AdminServer.h"
#include "server/host/ServerControl.h"
#include "server/host/ServerTable.h"
#include "server/host/ShutdownGuard.h"
#include "server/tray/TfInvisible.h"
#include "server/tray/TfShutdown.h"
#include "server/tray/TrayIcon.h"
#include "tests/support/TestEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qp {
namespace {

using namespace std::chrono_literals;

// The visible top-level window with that caption, if any.
QWidget* visibleWindow(const QString& caption) {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible() && widget->windowTitle() == caption) return widget;
  return nullptr;
}

TfInvisible* findInvisible() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* form = qobject_cast<TfInvisible*>(widget)) return form;
  return nullptr;
}

// Runs body on the GUI thread once the tray host's window exists.
void whenTrayRuns(std::function<void(TfInvisible&)> body) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [body, poll] {
    if (TfInvisible* form = findInvisible()) {
      body(*form);
      *poll = nullptr;
      return;
    }
    QTimer::singleShot(20, *poll);
  };
  QTimer::singleShot(0, *poll);
}

void spinFor(std::chrono::milliseconds span) {
  auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(5ms);
  }
}

std::filesystem::path artifactsDir() {
  auto dir = test::buildDir() / "artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// The window as a person sees it: the offscreen desktop draws no frame, so
// a plain title bar with the caption is drawn above the window's picture.
QImage framed(QWidget& window) {
  QImage content = window.grab().toImage();
  const int bar = 22;
  QImage image(content.width() + 2, content.height() + bar + 1, QImage::Format_RGB32);
  image.fill(QColor(90, 110, 150));
  QPainter painter(&image);
  painter.setPen(Qt::white);
  painter.drawText(QRect(6, 0, image.width() - 12, bar), Qt::AlignVCenter | Qt::AlignLeft,
                   window.windowTitle());
  painter.drawImage(1, bar, content);
  painter.end();
  return image;
}

class TrayHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "tray_test";
    static char* argv[] = {name, nullptr};
    // The tests draw on the offscreen desktop, display or not.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!QApplication::instance()) new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void SetUp() override {
    // The admin server is the one real server here: the shutdown joins it
    // as the program's table has it.
    static constexpr ServerTableEntry kServers[] = {
        {ServerId::Admin, "Admin", &StartAdminServer, &StopAdminServer, &WaitAdminServerEnded}};
    InstallServerTable(kServers, nullptr);
    for (ServerId id : {ServerId::Local, ServerId::SMTP, ServerId::POP, ServerId::Admin,
                        ServerId::Schedule}) {
      RegisterServer(id, "fake", {}, [this, id] { recordStop(id); });
    }
    StopAll = false;
  }
  void TearDown() override {
    platform::OverrideNotificationArea(std::nullopt);
    UnregisterServer(ServerId::Local);
    UnregisterServer(ServerId::SMTP);
    UnregisterServer(ServerId::POP);
    UnregisterServer(ServerId::Schedule);
    RegisterServer(ServerId::Admin, "Admin", StartAdminServer, StopAdminServer);
  }
  // Starts the real admin server on a free port, its stop recorded; the
  // port.
  int startAdminServer() {
    int port = test::reserveLoopbackPort();
    ::setenv("QUILLPOST_ADMIN_PORT", std::to_string(port).c_str(), 1);
    RegisterServer(ServerId::Admin, "Admin", StartAdminServer, [this] {
      recordStop(ServerId::Admin);
      StopAdminServer();
    });
    StartAdminServer();
    return port;
  }
  void recordStop(ServerId id) {
    std::lock_guard guard(lock_);
    stops_.push_back(id);
    shutdownWindowShown_.push_back(visibleWindow(kShutdownCaption) != nullptr);
    stopAllSet_.push_back(StopAll.load());
  }

  test::TempMachineRoot root_;
  std::mutex lock_;
  std::vector<ServerId> stops_;
  std::vector<bool> shutdownWindowShown_;
  std::vector<bool> stopAllSet_;
};

TEST_F(TrayHostTest, ShutdownMenuItemRunsTheShutdownSequence) {
  bool published = false;
  whenTrayRuns([&](TfInvisible& form) {
    published = platform::findWindow(kInvisibleClass, kInvisibleCaption).has_value();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.PopUp()->actions().size(), 3);
    EXPECT_EQ(form.Administer1()->text(), "Control Panel");
    EXPECT_TRUE(form.PopUp()->actions()[1]->isSeparator());
    EXPECT_EQ(form.Exit1()->text(), "Shutdown");
    form.Exit1()->trigger();
  });
  EXPECT_EQ(RunTrayHost(), 0);
  EXPECT_TRUE(published);
  const std::vector<ServerId> order = {ServerId::Local, ServerId::SMTP, ServerId::POP,
                                       ServerId::Admin, ServerId::Schedule};
  EXPECT_EQ(stops_, order);
  for (bool shown : shutdownWindowShown_) EXPECT_TRUE(shown);
  for (bool set : stopAllSet_) EXPECT_TRUE(set);
  EXPECT_FALSE(platform::findWindow(kInvisibleClass, "").has_value());
  EXPECT_EQ(visibleWindow(kShutdownCaption), nullptr);
}

// "EXIT" on the admin port ends the loop as "Shutdown" does; the admin
// session that sent it is ended by the admin server's stop.
TEST_F(TrayHostTest, AdminExitRunsTheShutdownSequence) {
  int port = startAdminServer();
  ASSERT_TRUE(test::waitForPort(port));
  std::thread client;
  auto talk = [port] {
    int fd = test::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const char exitLine[] = "exit\r\n";
    ASSERT_EQ(::write(fd, exitLine, sizeof exitLine - 1), 6);
    char buffer[512];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }  // until the server closes the session at shutdown
    ::close(fd);
  };
  // Once the tray runs, its handler of "EXIT" is in place.
  whenTrayRuns([&](TfInvisible&) { client = std::thread(talk); });
  EXPECT_EQ(RunTrayHost(), 0);
  client.join();
  EXPECT_TRUE(WaitAdminServerEnded(30s));
  ASSERT_EQ(stops_.size(), 5u);
  EXPECT_EQ(stops_[3], ServerId::Admin);
  for (bool shown : shutdownWindowShown_) EXPECT_TRUE(shown);
  ::unsetenv("QUILLPOST_ADMIN_PORT");
}

// "EXIT" that comes while the servers start, before the tray loop runs,
// ends the loop as soon as it starts, and the shutdown (the admin session
// closed by the admin server's stop) is over well inside the grace period
// that a session left open would take.
TEST_F(TrayHostTest, AdminExitBeforeTheLoopEndsItAtOnce) {
  SetAdminExitHandler({});
  int port = startAdminServer();
  ASSERT_TRUE(test::waitForPort(port));
  int fd = test::connectLoopback(port);
  ASSERT_GE(fd, 0);
  const char lines[] = "EXIT\r\nISPSRV STATE\r\n";
  ASSERT_EQ(::write(fd, lines, sizeof lines - 1), static_cast<ssize_t>(sizeof lines - 1));
  std::string seen;
  char buffer[512];
  while (seen.find("+OK", 3) == std::string::npos) {  // the STATE reply: EXIT has run
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.append(buffer, static_cast<size_t>(n));
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTrayHost(), 0);
  // An open session would hold the shutdown for the whole grace; what is
  // left of it is room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kShutdownGrace);
  EXPECT_EQ(stops_.size(), 5u);
  EXPECT_TRUE(WaitAdminServerEnded(0ms)) << "the shutdown ended the admin threads";
  ::close(fd);
  ::unsetenv("QUILLPOST_ADMIN_PORT");
}

// A session in the middle of writing a record when the shutdown comes
// finishes it before the tray host returns (and the process ends).
TEST_F(TrayHostTest, ShutdownLetsAGuardedWriteFinish) {
  auto record = root_.path() / "record.txt";
  std::atomic<bool> writing{false};
  std::thread session;
  whenTrayRuns([&](TfInvisible& form) {
    session = std::thread([&] {
      ShutdownGuard guard;
      writing = true;
      std::ofstream out(record);
      out << "first half ";
      out.flush();
      std::this_thread::sleep_for(700ms);
      out << "second half";
    });
    while (!writing) std::this_thread::sleep_for(1ms);
    form.Exit1()->trigger();
  });
  EXPECT_EQ(RunTrayHost(), 0);
  EXPECT_EQ(test::readFile(record), "first half second half");
  session.join();
}

// A fake "control" program beside the test program records its arguments.
class ControlPanelTest : public TrayHostTest {
 protected:
  void SetUp() override {
    TrayHostTest::SetUp();
    program_ = TfInvisible::ControlPanelProgram();
    ASSERT_FALSE(std::filesystem::exists(program_)) << program_;
    record_ = root_.path() / "control-runs.txt";
    std::string script = "#!/bin/sh\necho \"$@\" >> '" + record_.string() + "'\n";
    auto temporary = program_.string() + ".tmp";
    test::writeFile(temporary, script);
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_all);
    std::filesystem::rename(temporary, program_);
  }
  void TearDown() override {
    std::filesystem::remove(program_);
    TrayHostTest::TearDown();
  }
  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool waitForRuns(size_t count) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (runs().size() >= count) return true;
      spinFor(20ms);
    }
    return false;
  }

  std::filesystem::path program_;
  std::filesystem::path record_;
};

TEST_F(ControlPanelTest, MenuAndDoubleClickStartTheControlPanelSingleClickDoesNot) {
  platform::OverrideNotificationArea(true);
  whenTrayRuns([&](TfInvisible& form) {
    platform::HWND icon = form.TrayIcon->CallbackWindow();
    form.Administer1()->trigger();
    EXPECT_TRUE(waitForRuns(1));
    EXPECT_TRUE(platform::ShellMouseAction(icon, 0, platform::WM_LBUTTONUP));
    spinFor(300ms);
    EXPECT_EQ(runs().size(), 1u);  // a single click does nothing
    EXPECT_TRUE(platform::ShellMouseAction(icon, 0, platform::WM_LBUTTONDBLCLK));
    EXPECT_TRUE(waitForRuns(2));
    form.Exit1()->trigger();
  });
  EXPECT_EQ(RunTrayHost(), 0);
  EXPECT_EQ(runs(), (std::vector<std::string>{"vexo32cpl.cpl", "vexo32cpl.cpl"}));
}

TEST_F(TrayHostTest, IconAppearsOnceTheShellHasANotificationArea) {
  platform::OverrideNotificationArea(false);
  bool shownAtStart = true;
  bool shownLater = false;
  whenTrayRuns([&](TfInvisible& form) {
    shownAtStart = !platform::ShellIcons().empty();
    platform::OverrideNotificationArea(true);  // the shell starts
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!shownLater && std::chrono::steady_clock::now() < until) {
      spinFor(50ms);
      shownLater = !platform::ShellIcons().empty();
    }
    EXPECT_FALSE(form.Timer1->isActive());
    form.Exit1()->trigger();
  });
  EXPECT_EQ(RunTrayHost(), 0);
  EXPECT_FALSE(shownAtStart);
  EXPECT_TRUE(shownLater);
  EXPECT_TRUE(platform::ShellIcons().empty());  // removed with the window
}

TEST_F(TrayHostTest, TrayIconToolTipIsCutAndRightClickPopsTheMenu) {
  platform::OverrideNotificationArea(true);
  QMenu menu;
  menu.addAction("Control Panel");
  TTrayIcon icon;
  icon.SetToolTip(QString(70, 'a'));
  EXPECT_EQ(icon.ToolTip().size(), 62);
  icon.SetPopupMenu(&menu);
  int clicks = 0, rightClicks = 0;
  QObject::connect(&icon, &TTrayIcon::Click, [&] { ++clicks; });
  QObject::connect(&icon, &TTrayIcon::RightClick, [&](Qt::MouseButton, QPoint) { ++rightClicks; });
  icon.SetActive(true);
  ASSERT_EQ(platform::ShellIcons().size(), 1u);
  EXPECT_EQ(platform::ShellIcons()[0].tip, std::string(62, 'a'));
  platform::ShellMouseAction(icon.CallbackWindow(), 0, platform::WM_LBUTTONUP);
  platform::ShellMouseAction(icon.CallbackWindow(), 0, platform::WM_RBUTTONUP);
  platform::ProcessPendingMessages();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(rightClicks, 1);
  EXPECT_TRUE(menu.isVisible());  // popped up without waiting for a choice
  menu.hide();
  icon.SetActive(false);
  EXPECT_TRUE(platform::ShellIcons().empty());
}

TEST_F(TrayHostTest, ScreenshotsOfTheShutdownWindowAndTheTrayMenu) {
  TfShutdown shutdown;
  shutdown.ShowCentred();
  spinFor(100ms);
  EXPECT_EQ(shutdown.windowTitle(), kShutdownCaption);
  auto* label = shutdown.findChild<QLabel*>("Label1");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), kShutdownText);
  EXPECT_EQ(shutdown.size(), QSize(291, 48));
  auto shutdownPng = artifactsDir() / "shutdown-window.png";
  ASSERT_TRUE(framed(shutdown).save(QString::fromStdString(shutdownPng.string())));

  TfInvisible form;
  form.PopUp()->popup(QPoint(100, 100));
  spinFor(100ms);
  ASSERT_TRUE(form.PopUp()->isVisible());
  auto menuPng = artifactsDir() / "tray-menu.png";
  ASSERT_TRUE(form.PopUp()->grab().save(QString::fromStdString(menuPng.string())));
  form.PopUp()->hide();
  EXPECT_GT(std::filesystem::file_size(shutdownPng), 200u);
  EXPECT_GT(std::filesystem::file_size(menuPng), 200u);
}

}  // namespace
}  // namespace qp
