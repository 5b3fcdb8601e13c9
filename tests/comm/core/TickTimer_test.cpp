// The 55 ms tick clock: conversions, timer expiry and cap, a timer record
// from before a clock wrap, and the waits with and without message pumping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "comm/core/TickTimer.h"
#include "platform/WindowMessages.h"

namespace qp::comm {
namespace {

namespace pf = qp::platform;

TEST(TickTimer, Conversions) {
  EXPECT_EQ(SecondsToTicks(1), 18);
  EXPECT_EQ(SecondsToTicks(60), 1092);
  EXPECT_EQ(TicksToSeconds(18), 1);
  EXPECT_EQ(TicksToSeconds(0), 0);
  EXPECT_EQ(TicksToSeconds(1092), 60);
}

TEST(TickTimer, ZeroTicksExpiresAtTheNextTick) {
  TTickTimer timer;
  StartTickTimer(timer, 0);
  EXPECT_EQ(timer.ExpireTicks, timer.StartTicks);
  // Expired exactly once the tick count has passed the start, checked by
  // the count read round each look, whatever the pace of this thread.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool expired = false;
  while (!expired && std::chrono::steady_clock::now() < giveUp) {
    std::int64_t before = CurrentTicks();
    expired = TickTimerExpired(timer);
    std::int64_t after = CurrentTicks();
    if (before > timer.ExpireTicks) { ASSERT_TRUE(expired) << before << " " << timer.ExpireTicks; }
    if (after <= timer.ExpireTicks) { ASSERT_FALSE(expired) << after << " " << timer.ExpireTicks; }
  }
  EXPECT_TRUE(expired);
}

TEST(TickTimer, SpanIsCappedAndNeverWraps) {
  TTickTimer timer;
  StartTickTimer(timer, kMaxTickSpan * 4);
  EXPECT_EQ(timer.ExpireTicks - timer.StartTicks, kMaxTickSpan);
  EXPECT_FALSE(TickTimerExpired(timer));
  // A record whose start lies after the present (what a 32-bit count read
  // as a wrap) is not expired until its expiry passes.
  TTickTimer ahead{CurrentTicks() + 1000, CurrentTicks() + 2000};
  EXPECT_FALSE(TickTimerExpired(ahead));
}

TEST(TickTimer, WaitTicksWaitsTheTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitTicks(0, false), 0u);
  EXPECT_EQ(WaitTicks(-3, true), 0u);
  WaitTicks(3, false);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(110));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(TickTimer, PumpDispatchesAndQuitEndsTheWaitEarly) {
  pf::UINT seen = 0;
  ASSERT_TRUE(pf::RegisterClass("TickTimerTestWindow", [&](pf::HWND h, pf::UINT m, pf::WPARAM w, pf::LPARAM l) {
    if (m == pf::WM_USER + 7) seen = m;
    return pf::DefWindowProc(h, m, w, l);
  }));
  pf::HWND window = pf::CreateWindow("TickTimerTestWindow", "");
  ASSERT_NE(window, 0u);
  EXPECT_EQ(PumpOneMessage(), 0u);
  pf::PostMessage(window, pf::WM_USER + 7, 0, 0);
  EXPECT_EQ(PumpOneMessage(), (pf::WM_USER + 7) | ((window & 0xFFFF) << 16));
  EXPECT_EQ(seen, pf::WM_USER + 7);

  pf::PostQuitMessage(3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitTicks(SecondsToTicks(30), true), pf::WM_QUIT);
  // Long before the 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  pf::MSG msg;
  EXPECT_TRUE(pf::PeekMessage(&msg, 0, 0, 0, pf::PM_REMOVE));  // the quit is put back
  EXPECT_EQ(msg.message, pf::WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  pf::DestroyWindow(window);
}

}  // namespace
}  // namespace qp::comm
