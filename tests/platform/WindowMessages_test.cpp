// Window messages between threads: posting, sending (plain, bounded,
// nested), timers, quit, and many threads at once.
#include "platform/WindowMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qp::platform {
namespace {

using namespace std::chrono_literals;

constexpr UINT kAdd = WM_USER + 1;
constexpr UINT kWhoAmI = WM_USER + 2;
constexpr UINT kSendBack = WM_USER + 3;
constexpr UINT kHold = WM_USER + 4;
constexpr UINT kEnd = WM_USER + 5;

// A thread that owns one window and runs a GetMessage loop until WM_QUIT.
class WindowThread {
 public:
  explicit WindowThread(WNDPROC proc) {
    std::promise<HWND> ready;
    auto created = ready.get_future();
    thread_ = std::thread([this, proc, &ready] {
      HWND hwnd = CreateWindow("TestWindow", "worker", [this, proc](HWND h, UINT m, WPARAM w,
                                                                  LPARAM l) -> LRESULT {
        if (m == kEnd) {
          PostQuitMessage(static_cast<int>(w));
          return 0;
        }
        return proc(h, m, w, l);
      });
      threadId_ = GetCurrentThreadId();
      ready.set_value(hwnd);
      MSG msg;
      while (GetMessage(&msg) > 0) DispatchMessage(msg);
      exitCode_ = static_cast<int>(msg.wParam);
    });
    hwnd_ = created.get();
  }
  ~WindowThread() { stop(0); }
  void stop(int code) {
    if (!thread_.joinable()) return;
    PostMessage(hwnd_, kEnd, code, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  ThreadId threadId() const { return threadId_; }
  int exitCode() const { return exitCode_; }

 private:
  std::thread thread_;
  HWND hwnd_ = 0;
  ThreadId threadId_ = 0;
  int exitCode_ = -1;
};

// Bounds only a hang: on an idle machine these waits end at once.
constexpr auto kHangBound = 30s;

// Keeps a window procedure busy: hold() tells that it runs and returns once
// the test opens the gate (or after kHangBound, so that a test that fails
// never hangs).
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kHangBound, [this] { return open_; });
  }
  // Waits until a procedure is held.
  bool waitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [this] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// Opens the gate when the test leaves its scope, before the worker
// declared ahead of it is stopped.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

class WindowMessagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterClass("TestWindow", DefWindowProc); }
};

TEST_F(WindowMessagesTest, ProceduresRunOnTheOwningThread) {
  std::atomic<ThreadId> ranOn{0};
  WindowThread worker([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kWhoAmI) ranOn = GetCurrentThreadId();
    if (m == kAdd) return static_cast<LRESULT>(w) + l;
    return DefWindowProc(h, m, w, l);
  });
  EXPECT_EQ(SendMessage(worker.hwnd(), kAdd, 40, 2), 42);
  EXPECT_TRUE(PostMessage(worker.hwnd(), kWhoAmI, 0, 0));
  EXPECT_EQ(GetWindowThreadId(worker.hwnd()), worker.threadId());
  worker.stop(7);  // posted after kWhoAmI, so taken after it
  EXPECT_EQ(worker.exitCode(), 7);
  EXPECT_EQ(ranOn.load(), worker.threadId());
  EXPECT_NE(ranOn.load(), GetCurrentThreadId());
}

TEST_F(WindowMessagesTest, PostedMessagesKeepTheirOrder) {
  std::vector<WPARAM> seen;
  std::mutex lock;
  WindowThread worker([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != kAdd) return DefWindowProc(h, m, w, l);
    std::lock_guard guard(lock);
    seen.push_back(w);
    return 0;
  });
  for (WPARAM i = 0; i < 200; ++i) ASSERT_TRUE(PostMessage(worker.hwnd(), kAdd, i, 0));
  worker.stop(0);
  ASSERT_EQ(seen.size(), 200u);
  for (WPARAM i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(WindowMessagesTest, SendToOwnWindowCallsAtOnce) {
  int calls = 0;
  HWND hwnd = CreateWindow("TestWindow", "self", [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == kAdd) ++calls;
    return 5;
  });
  ASSERT_NE(hwnd, 0u);
  EXPECT_EQ(SendMessage(hwnd, kAdd, 0, 0), 5);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(IsWindow(hwnd));
}

// A's procedure waits in SendMessage to B; B's procedure sends back to A,
// which must serve that send while it waits, or both threads lock up.
TEST_F(WindowMessagesTest, NestedSendIsServedWhileWaiting) {
  std::atomic<int> servedOnA{0};
  WindowThread b([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kSendBack) return SendMessage(static_cast<HWND>(w), kAdd, 0, 0) + 1;
    return DefWindowProc(h, m, w, l);
  });
  HWND bHwnd = b.hwnd();
  WindowThread a([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kSendBack) return SendMessage(bHwnd, kSendBack, static_cast<WPARAM>(h), 0);
    if (m == kAdd) {
      ++servedOnA;
      EXPECT_TRUE(InSendMessage());
      return 10;
    }
    return DefWindowProc(h, m, w, l);
  });
  LRESULT nested = 0;
  ASSERT_TRUE(SendMessageTimeout(a.hwnd(), kSendBack, 0, 0, SMTO_NORMAL, 30000, &nested));
  EXPECT_EQ(nested, 11);
  EXPECT_EQ(servedOnA.load(), 1);
  EXPECT_FALSE(InSendMessage());
}

struct TimeoutCase {
  UINT flags;
  bool targetBusy;  // the receiving thread is held in its procedure
  bool ok;
};

class SendTimeoutTest : public WindowMessagesTest,
                        public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SendTimeoutTest, BoundsTheWait) {
  const auto& c = GetParam();
  Gate busy;
  WindowThread worker([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kHold) busy.hold();
    if (m == kAdd) return 9;
    return DefWindowProc(h, m, w, l);
  });
  OpenOnExit opener{busy};
  if (c.targetBusy) {
    PostMessage(worker.hwnd(), kHold, 0, 0);
    ASSERT_TRUE(busy.waitHeld());
  }
  // A free receiver answers well within the bound however loaded the
  // machine; a held one never does until the gate opens.
  const UINT bound = c.targetBusy ? 150 : 30000;
  LRESULT result = -1;
  auto started = std::chrono::steady_clock::now();
  bool ok = SendMessageTimeout(worker.hwnd(), kAdd, 0, 0, c.flags, bound, &result);
  auto waited = std::chrono::steady_clock::now() - started;
  busy.open();
  EXPECT_EQ(ok, c.ok);
  if (ok) {
    EXPECT_EQ(result, 9);
  } else {
    EXPECT_EQ(GetLastWindowError(), ERROR_TIMEOUT_CODE);
    // The whole bound was waited, and the wait ended by itself, long
    // before the held procedure would have let go.
    EXPECT_GE(waited, std::chrono::milliseconds(bound));
    EXPECT_LT(waited, kHangBound / 2);
  }
}

// Named by the flags and the receiver ("BlockToABusyReceiver").
void PrintTo(const TimeoutCase& c, std::ostream* out) {
  *out << ((c.flags & SMTO_BLOCK) != 0 ? "Block" : "Normal")
       << ((c.flags & SMTO_ABORTIFHUNG) != 0 ? "AbortIfHung" : "")
       << (c.targetBusy ? "ToABusyReceiver" : "ToAFreeReceiver");
}

INSTANTIATE_TEST_SUITE_P(Flags, SendTimeoutTest,
                         ::testing::Values(TimeoutCase{SMTO_NORMAL, false, true},
                                           TimeoutCase{SMTO_BLOCK, false, true},
                                           TimeoutCase{SMTO_NORMAL, true, false},
                                           TimeoutCase{SMTO_BLOCK | SMTO_ABORTIFHUNG, true,
                                                       false}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(WindowMessagesTest, TimedOutSendIsNotDeliveredLater) {
  std::atomic<int> adds{0};
  Gate busy;
  WindowThread worker([&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kHold) busy.hold();
    if (m == kAdd) ++adds;
    return DefWindowProc(h, m, w, l);
  });
  OpenOnExit opener{busy};
  PostMessage(worker.hwnd(), kHold, 0, 0);
  ASSERT_TRUE(busy.waitHeld());
  EXPECT_FALSE(SendMessageTimeout(worker.hwnd(), kAdd, 0, 0, SMTO_NORMAL, 50, nullptr));
  busy.open();
  // Served after the held procedure, and after the timed-out send had it
  // been kept in the queue.
  SendMessage(worker.hwnd(), WM_NULL, 0, 0);
  EXPECT_EQ(adds.load(), 0);
}

TEST_F(WindowMessagesTest, HungThreadFailsAtOnceWithAbortIfHung) {
  std::promise<HWND> made;
  std::promise<void> release;
  std::thread idle([&] {
    made.set_value(CreateWindow("TestWindow", "idle"));
    release.get_future().wait();  // never looks at its queue
  });
  HWND hwnd = made.get_future().get();
  // Five seconds without a look at its queue make the thread hung.
  auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!IsHungAppWindow(hwnd) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(IsHungAppWindow(hwnd));
  // Failing at once: long before the bound of the send would have passed.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendMessageTimeout(hwnd, kAdd, 0, 0, SMTO_ABORTIFHUNG, 30000, nullptr));
  EXPECT_EQ(GetLastWindowError(), ERROR_TIMEOUT_CODE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  release.set_value();
  idle.join();
  // The thread ended: its window went with it.
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessage(hwnd, kAdd, 0, 0));
  EXPECT_EQ(SendMessage(hwnd, kAdd, 0, 0), 0);
}

TEST_F(WindowMessagesTest, SenderIsReleasedWhenTheReceiverEnds) {
  std::promise<HWND> made;
  std::promise<void> reached;
  std::promise<void> release;
  std::thread owner([&] {
    HWND hwnd = CreateWindow("TestWindow", "short-lived");
    // The first thing to reach the queue from now on is the send.
    SetQueueWakeHook([&, first = std::make_shared<std::once_flag>()] {
      std::call_once(*first, [&] { reached.set_value(); });
    });
    made.set_value(hwnd);
    release.get_future().wait();
  });
  HWND hwnd = made.get_future().get();
  auto sender = std::async(std::launch::async, [&] {
    LRESULT r = 0;
    return SendMessageTimeout(hwnd, kAdd, 0, 0, SMTO_NORMAL, 60000, &r);
  });
  EXPECT_EQ(reached.get_future().wait_for(kHangBound), std::future_status::ready);
  auto ending = std::chrono::steady_clock::now();
  release.set_value();
  owner.join();
  // Released by the end, not by its bound.
  ASSERT_EQ(sender.wait_for(kHangBound), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_LT(std::chrono::steady_clock::now() - ending, kHangBound);
}

TEST_F(WindowMessagesTest, TimersTickUntilKilled) {
  std::vector<UINT_PTR> ticks;
  HWND hwnd = CreateWindow("TestWindow", "timer", [&](HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_TIMER) ticks.push_back(w);
    return DefWindowProc(h, m, w, l);
  });
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(SetTimer(hwnd, 7, 30), 7u);
  int callbackTicks = 0;
  UINT_PTR threadTimer = SetTimer(0, 0, 40, [&](HWND, UINT m, UINT_PTR, std::uint32_t) {
    EXPECT_EQ(m, WM_TIMER);
    ++callbackTicks;
  });
  ASSERT_NE(threadTimer, 0u);
  auto until = started + kHangBound;
  MSG msg;
  while ((ticks.size() < 3 || callbackTicks < 3) && std::chrono::steady_clock::now() < until) {
    if (WaitMessage(50ms) && PeekMessage(&msg)) DispatchMessage(msg);
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(ticks.size(), 3u);
  EXPECT_GE(callbackTicks, 3);
  // Never more often than every interval; a slow machine gives fewer
  // ticks, never more.
  EXPECT_LE(ticks.size(), static_cast<std::size_t>(elapsed / 30ms) + 1);
  EXPECT_LE(callbackTicks, elapsed / 40ms + 1);
  for (auto id : ticks) EXPECT_EQ(id, 7u);
  EXPECT_TRUE(KillTimer(hwnd, 7));
  EXPECT_TRUE(KillTimer(0, threadTimer));
  EXPECT_FALSE(KillTimer(hwnd, 7));
  ticks.clear();
  EXPECT_FALSE(WaitMessage(100ms));
  EXPECT_TRUE(ticks.empty());
  EXPECT_FALSE(TimeToNextTimer().has_value());
  DestroyWindow(hwnd);
}

TEST_F(WindowMessagesTest, QuitComesAfterEarlierPostsAndEndsGetMessage) {
  PostThreadMessage(GetCurrentThreadId(), kAdd, 1, 0);
  PostQuitMessage(3);
  PostThreadMessage(GetCurrentThreadId(), kAdd, 2, 0);
  MSG msg;
  ASSERT_EQ(GetMessage(&msg), 1);
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_EQ(GetMessage(&msg), 1);  // posted messages are taken before the quit
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_EQ(GetMessage(&msg), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(WindowMessagesTest, ProcessPendingMessagesKeepsTheQuit) {
  int handled = 0;
  HWND hwnd = CreateWindow("TestWindow", "pending", [&](HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kAdd) ++handled;
    return DefWindowProc(h, m, w, l);
  });
  PostMessage(hwnd, kAdd, 0, 0);
  PostMessage(hwnd, kAdd, 0, 0);
  EXPECT_TRUE(ProcessPendingMessages());
  EXPECT_EQ(handled, 2);
  PostQuitMessage(0);
  EXPECT_FALSE(ProcessPendingMessages());
  MSG msg;
  EXPECT_EQ(GetMessage(&msg), 0);
  DestroyWindow(hwnd);
}

TEST_F(WindowMessagesTest, FiltersSelectByWindowAndRange) {
  HWND one = CreateWindow("TestWindow", "one");
  HWND two = CreateWindow("TestWindow", "two");
  PostMessage(one, kAdd, 1, 0);
  PostMessage(two, kAdd, 2, 0);
  PostMessage(0, kHold, 3, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, two));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_TRUE(PeekMessage(&msg, HWND_THREAD_ONLY));
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessage(&msg, 0, kHold, kEnd));
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.hwnd, one);
  ASSERT_TRUE(PeekMessage(&msg));
  EXPECT_FALSE(PeekMessage(&msg));
  EXPECT_EQ(GetMessage(&msg, 9999), -1);
  DestroyWindow(one);
  DestroyWindow(two);
}

TEST_F(WindowMessagesTest, WindowsAndClassesByName) {
  EXPECT_FALSE(RegisterClass("testwindow", DefWindowProc));  // letter case ignored
  EXPECT_EQ(GetLastWindowError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindow("NoSuchClass", "x"), 0u);
  EXPECT_EQ(GetLastWindowError(), ERROR_CANNOT_FIND_WND_CLASS);
  HWND hwnd = CreateWindow("TESTWINDOW", "Tarvel Quillpost Server");
  EXPECT_EQ(FindWindow("testWindow", "Tarvel Quillpost Server"), hwnd);
  EXPECT_EQ(GetClassName(hwnd), "TestWindow");
  EXPECT_EQ(GetWindowText(hwnd), "Tarvel Quillpost Server");
  EXPECT_EQ(SetWindowLongPtr(hwnd, GWLP_USERDATA, 77), 0);
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_USERDATA), 77);
  EXPECT_FALSE(UnregisterClass("TestWindow"));
  EXPECT_EQ(RegisterWindowMessage("RASDIALEVENT"), RegisterWindowMessage("rasdialevent"));
  EXPECT_GE(RegisterWindowMessage("RASDIALEVENT"), 0xC000u);
  // Another thread may not destroy the window.
  std::thread([&] { EXPECT_FALSE(DestroyWindow(hwnd)); }).join();
  PostMessage(hwnd, WM_CLOSE, 0, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg));
  DispatchMessage(msg);  // the default procedure destroys it
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(FindWindow("TestWindow", "Tarvel Quillpost Server"), 0u);
}

TEST_F(WindowMessagesTest, WakeHookHearsOtherThreads) {
  std::atomic<int> wakes{0};
  SetQueueWakeHook([&] { ++wakes; });
  HWND hwnd = CreateWindow("TestWindow", "hooked");
  std::thread([&] { PostMessage(hwnd, kAdd, 0, 0); }).join();
  EXPECT_GE(wakes.load(), 1);
  SetQueueWakeHook({});
  MSG msg;
  while (PeekMessage(&msg)) DispatchMessage(msg);
  DestroyWindow(hwnd);
}

// Several threads post and send to each other's windows at once; every
// message arrives exactly once and every send gets its own answer.
TEST_F(WindowMessagesTest, ManyThreadsPostAndSendAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<long> postedSum{0};
  std::vector<std::unique_ptr<WindowThread>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::make_unique<WindowThread>([&](HWND h, UINT m, WPARAM w, LPARAM l) {
      if (m == kAdd) postedSum += static_cast<long>(w);
      if (m == kSendBack) return static_cast<LRESULT>(w) * 2;
      return DefWindowProc(h, m, w, l);
    }));
  }
  std::vector<HWND> targets;
  for (auto& w : workers) targets.push_back(w->hwnd());
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        HWND target = targets[(t + r) % kThreads];
        PostMessage(target, kAdd, 1, 0);
        LRESULT answer = 0;
        if (!SendMessageTimeout(target, kSendBack, r, 0, SMTO_NORMAL, 30000, &answer) ||
            answer != 2 * r)
          ++wrongAnswers;
      }
    });
  }
  for (auto& c : clients) c.join();
  for (auto& w : workers) w->stop(0);
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_EQ(postedSum.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace qp::platform
