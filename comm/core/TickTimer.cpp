// Tick clock, tick timers and the waits built on them.
#include "comm/core/TickTimer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/WindowMessages.h"

namespace qp::comm {

namespace pf = qp::platform;

std::int64_t CurrentMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Integer division: milliseconds 0 to 54 are tick 0, 55 to 109 are tick 1, and so on.
std::int64_t CurrentTicks() { return CurrentMilliseconds() / kMillisecondsPerTick; }

std::int32_t SecondsToTicks(std::int32_t seconds) {
  // Truncates, e.g. 10 seconds gives 16750 / 92 = 182 ticks.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(seconds) * 1675 / 92);
}

std::int32_t TicksToSeconds(std::int32_t ticks) {
  // The +9 rounds part of the way up before the truncating division: 182 ticks gives 191 * 92 /
  // 1675 = 10 seconds.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(ticks) + 9) * 92 / 1675);
}

void StartTickTimer(TTickTimer& timer, std::int64_t ticks) {
  timer.StartTicks = CurrentTicks();
  // Expiry is an absolute tick number, e.g. a start at tick 100 with 2 ticks expires at 102.
  timer.ExpireTicks = timer.StartTicks + std::min(ticks, kMaxTickSpan);
}

// Strictly greater, so the timer above is expired only from tick 103; a timer of n ticks lasts
// between n and n + 1 tick lengths, depending on where in the tick it started.
bool TickTimerExpired(const TTickTimer& timer) { return CurrentTicks() > timer.ExpireTicks; }

std::uint32_t PumpOneMessage() {
  pf::MSG msg;
  if (!pf::PeekMessage(&msg, 0, 0, 0, pf::PM_REMOVE)) return 0;
  if (msg.message == pf::WM_QUIT) {
    // The quit message is posted again so that outer message loops still see it.
    pf::PostQuitMessage(static_cast<int>(msg.wParam));
  } else {
    pf::DispatchMessage(msg);
  }
  // A quit message without a window gives exactly WM_QUIT, which WaitTicks tests for.
  return (msg.message & 0xFFFF) | ((msg.hwnd & 0xFFFF) << 16);
}

std::uint32_t WaitTicks(std::int64_t ticks, bool pumpMessages) {
  if (ticks <= 0) return 0;
  TTickTimer timer;
  StartTickTimer(timer, ticks);
  std::uint32_t last = 0;
  while (!TickTimerExpired(timer)) {
    // Milliseconds until the tick after ExpireTicks begins, e.g. expiry at tick 100 targets 101 *
    // 55 = 5555 ms. Clamping to 1..10 ms makes the loop recheck the clock at least every 10 ms.
    std::int64_t leftMs = (timer.ExpireTicks + 1) * kMillisecondsPerTick - CurrentMilliseconds();
    auto wait = std::chrono::milliseconds(std::clamp<std::int64_t>(leftMs, 1, 10));
    if (!pumpMessages) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    last = PumpOneMessage();
    // Leaving here matters: the quit message was re-posted, so pumping again would take it and
    // post it once more without end.
    if (last == pf::WM_QUIT) break;
    // Sleeps only when no message was waiting, so a stream of messages is served without delay.
    if (last == 0) pf::WaitMessage(wait);
  }
  return last;
}

void BusyWaitMs(std::uint32_t milliseconds) {
  std::int64_t end = CurrentMilliseconds() + milliseconds;
  while (CurrentMilliseconds() < end) {
  }
}

}  // namespace qp::comm
