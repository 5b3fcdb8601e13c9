// The GUI thread's window messages run inside the toolkit loop, and the
// shell's notification area hands mouse actions back as window messages.
#include "platform/gui/MessagePump.h"
#include "platform/gui/ShellTray.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/WindowMessages.h"

namespace qp::platform {
namespace {

using namespace std::chrono_literals;

// Both messages lie at or above WM_USER. The tray callback reuses WM_USER itself.
constexpr UINT kPing = WM_USER + 10;
constexpr UINT kTrayCallback = WM_USER;

class GuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "gui_test";
    static char* argv[] = {name, nullptr};
    // The tests draw on the offscreen desktop, display or not.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // One QApplication serves every test in the process. setenv with overwrite 0 keeps any
    // platform already chosen.
    if (!QApplication::instance()) new QApplication(argc, argv);
    RegisterClass("PumpTestWindow", DefWindowProc);
  }
};

TEST_F(GuiTest, OtherThreadsReachTheGuiThreadInsideTheToolkitLoop) {
  MessagePump pump;
  std::vector<UINT> seen;
  bool toolkitRan = false;
  // Pings are answered with wParam + 1, so 41 becomes 42. The first timer tick kills the timer and
  // posts quit code 5, which Run returns.
  HWND hwnd = CreateWindow("PumpTestWindow", "gui", [&](HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kPing) {
      seen.push_back(m);
      return static_cast<LRESULT>(w + 1);
    }
    if (m == WM_TIMER) {
      seen.push_back(m);
      KillTimer(h, w);
      PostQuitMessage(5);
    }
    return DefWindowProc(h, m, w, l);
  });
  // Runs only if toolkit events are processed while the pump runs.
  QTimer::singleShot(0, [&] { toolkitRan = true; });
  LRESULT answer = 0;
  // The timer that ends the loop starts once the send is answered, through
  // the toolkit's own queue.
  std::thread other([&] {
    // The posted ping is queued, and the send blocks for up to 30000 ms until it is answered. Only
    // then is the timer set on the GUI thread through a queued call.
    PostMessage(hwnd, kPing, 0, 0);
    SendMessageTimeout(hwnd, kPing, 41, 0, SMTO_NORMAL, 30000, &answer);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { SetTimer(hwnd, 1, 50); }, Qt::QueuedConnection);
  });
  int code = pump.Run();
  other.join();
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(toolkitRan);
  EXPECT_EQ(answer, 42);
  // The three messages are the posted ping, the sent ping and the timer tick, in that order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], WM_TIMER);
  DestroyWindow(hwnd);
}

TEST_F(GuiTest, QuitBeforeRunEndsRunAtOnce) {
  MessagePump pump;
  // The quit is posted before Run, and processEvents delivers the queued event, so Run returns 9
  // without waiting.
  PostQuitMessage(9);
  QCoreApplication::processEvents();
  EXPECT_EQ(pump.Run(), 9);
}

TEST_F(GuiTest, ShellIconNeedsANotificationArea) {
  HWND owner = CreateWindow("PumpTestWindow", "owner");
  NotifyIconData data;
  data.hwnd = owner;
  data.flags = NIF_MESSAGE | NIF_TIP;
  data.callbackMessage = kTrayCallback;
  data.tip = std::string(70, 'x');

  // With the notification area forced off, adding an icon fails and nothing is recorded.
  OverrideNotificationArea(false);
  EXPECT_FALSE(ShellNotifyIcon(NIM_ADD, data));
  EXPECT_TRUE(ShellIcons().empty());

  OverrideNotificationArea(true);
  ASSERT_TRUE(ShellNotifyIcon(NIM_ADD, data));
  // A second add for the same window and id is refused.
  EXPECT_FALSE(ShellNotifyIcon(NIM_ADD, data));  // already there
  ASSERT_EQ(ShellIcons().size(), 1u);
  // The 70-character tip is cut to kMaxShellTipLength.
  EXPECT_EQ(ShellIcons()[0].tip.size(), kMaxShellTipLength);

  // The mouse action is posted to the owner as the callback message, with the mouse message
  // carried in lParam.
  EXPECT_TRUE(ShellMouseAction(owner, 0, WM_LBUTTONDBLCLK));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, owner));
  EXPECT_EQ(msg.message, kTrayCallback);
  EXPECT_EQ(msg.lParam, static_cast<LPARAM>(WM_LBUTTONDBLCLK));

  EXPECT_TRUE(ShellNotifyIcon(NIM_DELETE, data));
  // After the delete, modify fails and mouse actions are no longer delivered.
  EXPECT_FALSE(ShellNotifyIcon(NIM_MODIFY, data));
  EXPECT_FALSE(ShellMouseAction(owner, 0, WM_LBUTTONUP));
  // nullopt drops the override, so the real notification area decides again.
  OverrideNotificationArea(std::nullopt);
  DestroyWindow(owner);
}

}  // namespace
}  // namespace qp::platform
