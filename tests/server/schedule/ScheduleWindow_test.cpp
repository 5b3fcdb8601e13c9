// The schedule's window, days and interval against chosen moments: the
// window edges are strict, a day is scheduled by 0, values that form no
// time of day and intervals out of range are refused.
#include <gtest/gtest.h>

#include "server/schedule/ScheduleWindow.h"

namespace qp {
namespace {

// Milliseconds since midnight, e.g. At(0, 0, 1, 1) = 1001.
long At(int h, int m, int s, int ms = 0) { return ((h * 60L + m) * 60L + s) * 1000L + ms; }

// Every day is set to 1 and so left out, except scheduledDay at 0; day 1 matches the moments {1,
// now} used below.
TScheduleSettings Window(int sh, int sm, int ss, int eh, int em, int es, int scheduledDay = 1) {
  TScheduleSettings s;
  s.days.fill(1);
  s.days[static_cast<std::size_t>(scheduledDay)] = 0;
  s.startHour = sh, s.startMin = sm, s.startSec = ss;
  s.endHour = eh, s.endMin = em, s.endSec = es;
  return s;
}

TEST(ScheduleWindow, EdgesAreStrict) {
  // The window runs from 00:00:01 to 23:59:59 with both edges excluded: At(0, 0, 1) = 1000 is
  // inactive, 1001 is active.
  const TScheduleSettings defaults = Window(0, 0, 1, 23, 59, 59);
  const TScheduleSettings morning = Window(8, 30, 0, 9, 0, 0);
  struct Case {
    const TScheduleSettings& window;
    long now;
    bool active;
  } cases[] = {
      {defaults, At(0, 0, 0), false},       {defaults, At(0, 0, 1), false},
      {defaults, At(0, 0, 1, 1), true},     {defaults, At(12, 0, 0), true},
      {defaults, At(23, 59, 58, 999), true}, {defaults, At(23, 59, 59), false},
      {defaults, At(23, 59, 59, 500), false}, {morning, At(8, 29, 59, 999), false},
      {morning, At(8, 30, 0), false},        {morning, At(8, 30, 0, 1), true},
      {morning, At(8, 59, 59, 999), true},   {morning, At(9, 0, 0), false},
  };
  // The streamed millisecond value names the failing case.
  for (const Case& c : cases)
    EXPECT_EQ(IsPassActive(c.window, {1, c.now}), c.active) << "at " << c.now << " ms";
}

TEST(ScheduleWindow, OnlyDaysAtZeroAreScheduled) {
  TScheduleSettings s = Window(0, 0, 1, 23, 59, 59, 3);  // Wednesday
  // Of days 0 to 6, only day 3 is active at noon.
  for (int day = 0; day < 7; ++day) EXPECT_EQ(IsPassActive(s, {day, At(12, 0, 0)}), day == 3) << day;
  s.days[3] = 2;  // any value but 0 leaves the day out
  EXPECT_FALSE(IsPassActive(s, {3, At(12, 0, 0)}));
}

TEST(ScheduleWindow, StartAfterEndIsNeverActive) {
  // A start after the end does not wrap past midnight, so the moments before, after and between
  // are all inactive.
  const TScheduleSettings s = Window(22, 0, 0, 6, 0, 0);
  for (long now : {At(23, 0, 0), At(3, 0, 0), At(12, 0, 0)}) EXPECT_FALSE(IsPassActive(s, {1, now}));
}

TEST(ScheduleWindow, ValuesThatFormNoTimeAreRefused) {
  for (auto [h, m, s] : {std::tuple{24, 0, 0}, {0, 60, 0}, {0, 0, 60}, {-1, 0, 0}})
    EXPECT_THROW(TimeOfDayMillis(h, m, s), EScheduleServer) << h << ":" << m << ":" << s;
  EXPECT_EQ(TimeOfDayMillis(23, 59, 59), At(23, 59, 59));
  TScheduleSettings s = Window(0, 0, 1, 23, 59, 59);
  // 75 seconds forms no time of day, so IsPassActive throws instead of returning false.
  s.endSec = 75;
  EXPECT_THROW(IsPassActive(s, {1, At(12, 0, 0)}), EScheduleServer);
}

TEST(ScheduleWindow, IntervalIsCheckedForRange) {
  EXPECT_EQ(IntervalMillis(0, 0, 0), 0);
  EXPECT_EQ(IntervalMillis(1, 2, 3), 3723000);
  // 596 h 31 min 23 s = 2,147,483 s = 2,147,483,000 ms, the largest whole-second interval that
  // stays within 2,147,483,647.
  EXPECT_EQ(IntervalMillis(596, 31, 23), 2147483000);
  EXPECT_THROW(IntervalMillis(596, 31, 24), EScheduleServer);  // past 2,147,483,647
  EXPECT_THROW(IntervalMillis(0, 0, -1), EScheduleServer);
  // Hour or minute counts this large throw instead of wrapping.
  EXPECT_THROW(IntervalMillis(2147483647, 0, 0), EScheduleServer);
  EXPECT_THROW(IntervalMillis(0, 2147483647, 2147483647), EScheduleServer);
}

}  // namespace
}  // namespace qp
