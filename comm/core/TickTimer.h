// The tick clock of the serial, modem and fax engines.  One tick is 55 ms;
// the tick count is a 64-bit monotonic millisecond clock divided by 55, so
// it never wraps and a timer never expires early or late because of it.
// Time-outs throughout the subsystem are counted in ticks.
#pragma once

#include <cstdint>

namespace qp::comm {

inline constexpr std::int64_t kMillisecondsPerTick = 55;
// The largest tick span a timer takes (the largest 32-bit value / 55).
inline constexpr std::int64_t kMaxTickSpan = 39045157;

struct TTickTimer {
  std::int64_t StartTicks = 0;
  std::int64_t ExpireTicks = 0;
};

// Milliseconds of the monotonic clock.
std::int64_t CurrentMilliseconds();
// The current tick count.
std::int64_t CurrentTicks();

// seconds * 1675 / 92 and back ((ticks + 9) * 92 / 1675).
std::int32_t SecondsToTicks(std::int32_t seconds);
std::int32_t TicksToSeconds(std::int32_t ticks);

// Starts a timer for the given ticks (capped at kMaxTickSpan).
void StartTickTimer(TTickTimer& timer, std::int64_t ticks);
// True once the tick count is past the timer's expiry.
bool TickTimerExpired(const TTickTimer& timer);

// Waits the given ticks; with pumping, serves the calling thread's window
// messages meanwhile and ends early when the quit message comes.  Returns
// the last value of PumpOneMessage (0 without pumping or for ticks <= 0).
std::uint32_t WaitTicks(std::int64_t ticks, bool pumpMessages);

// Takes one waiting message of the calling thread and dispatches it (a quit
// message is put back).  Returns the message number in the low word and the
// low word of its window in the high word; 0 when nothing waited.
std::uint32_t PumpOneMessage();

// Spins on the millisecond clock for the given time, without sleeping.
void BusyWaitMs(std::uint32_t milliseconds);

}  // namespace qp::comm
