// When the schedule server runs an Internet pass: the days of the week,
// the daily window and the interval between passes, as the settings give
// them, and the tests on them.  Kept apart from the thread so that the
// window edges can be checked against any moment.
#pragma once

#include <array>
#include <chrono>
#include <functional>

#include "server/host/ScheduleError.h"

namespace qp {

// A moment of local time as the schedule sees it.
struct TScheduleMoment {
  int weekday = 0;         // 0 Sunday .. 6 Saturday
  long millisOfDay = 0;    // since local midnight
};

// The local time now.
TScheduleMoment LocalScheduleMoment();

// The clock of the schedule thread (tests put in their own).
using TScheduleClock = std::function<TScheduleMoment()>;

struct TScheduleSettings {
  // "Su", "M", "Tu", "W", "Th", "F", "Sa": 0 means the day is scheduled.
  std::array<int, 7> days{1, 1, 1, 1, 1, 1, 1};
  int startHour = 0, startMin = 0, startSec = 1;
  int endHour = 23, endMin = 59, endSec = 59;
  int freqHour = 0, freqMin = 0, freqSec = 0;
};

// The values as the registry holds them now.
TScheduleSettings ReadScheduleSettings();

// A time of day in milliseconds; EScheduleServer when the values form none.
long TimeOfDayMillis(int hour, int minute, int second);

// hours x 3,600,000 + minutes x 60,000 + seconds x 1,000, checked for
// overflow and to lie in 0 .. 2,147,483,647; EScheduleServer otherwise.
long IntervalMillis(int hours, int minutes, int seconds);

// Today scheduled and start < now < end (both strict).  Raises
// EScheduleServer when a window value forms no time of day.
bool IsPassActive(const TScheduleSettings& schedule, const TScheduleMoment& now);

}  // namespace qp
