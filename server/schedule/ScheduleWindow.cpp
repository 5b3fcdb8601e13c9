// The schedule's days, window and interval.
#include "server/schedule/ScheduleWindow.h"

#include <ctime>
#include <limits>

#include "base/RegistryAccess.h"

namespace qp {
namespace {

constexpr const char* kSection = "ISP";
// Registry value names of the days, in tm_wday order (Sunday first), so the index read into days
// matches TScheduleMoment::weekday.
constexpr const char* kDayNames[7] = {"Su", "M", "Tu", "W", "Th", "F", "Sa"};

}  // namespace

TScheduleMoment LocalScheduleMoment() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the broken-down local time; the weekday and the hour, minute and second come
  // from it.
  localtime_r(&seconds, &local);
  // The milliseconds come from the same now as the seconds, so both parts name one instant:
  // 10:00:05.250 gives (36000 + 5) x 1000 + 250 = 36,005,250.
  const long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  TScheduleMoment moment;
  moment.weekday = local.tm_wday;
  moment.millisOfDay = (local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec) * 1000L + millis;
  return moment;
}

TScheduleSettings ReadScheduleSettings() {
  TScheduleSettings s;
  // A missing day value reads as 1, which marks the day as not scheduled, so an empty registry
  // schedules no day at all.
  for (int day = 0; day < 7; ++day) s.days[day] = RegReadInteger(kSection, kDayNames[day], 1);
  s.freqHour = RegReadInteger(kSection, "SeCxFreqHour", 0);
  s.freqMin = RegReadInteger(kSection, "SeCxFreqMin", 0);
  s.freqSec = RegReadInteger(kSection, "SeCxFreqSec", 0);
  s.startHour = RegReadInteger(kSection, "seStartTimeHour", 0);
  s.startMin = RegReadInteger(kSection, "seStartTimeMin", 0);
  // Without registry values the window runs from 00:00:01 to 23:59:59.
  s.startSec = RegReadInteger(kSection, "seStartTimeSec", 1);
  s.endHour = RegReadInteger(kSection, "seEndTimeHour", 23);
  s.endMin = RegReadInteger(kSection, "seEndTimeMin", 59);
  s.endSec = RegReadInteger(kSection, "seEndTimeSec", 59);
  return s;
}

long TimeOfDayMillis(int hour, int minute, int second) {
  // Each field is checked before it is multiplied, so 24:00:00 or a minute of 60 raises rather
  // than running past midnight.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    throw EScheduleServer("Invalid time of day " + std::to_string(hour) + ":" + std::to_string(minute) +
                          ":" + std::to_string(second));
  return (hour * 3600L + minute * 60L + second) * 1000L;
}

long IntervalMillis(int hours, int minutes, int seconds) {
  long long total = 0;
  // The steps run in long long and stop at the first overflow; 1 hour 30 minutes gives 3,600,000 +
  // 1,800,000 = 5,400,000.
  const bool overflow = __builtin_mul_overflow(static_cast<long long>(hours), 3600000LL, &total) ||
                        __builtin_add_overflow(total, static_cast<long long>(minutes) * 60000LL, &total) ||
                        __builtin_add_overflow(total, static_cast<long long>(seconds) * 1000LL, &total);
  // Only the total is bounded, to at most 2,147,483,647 ms (about 24.8 days).
  if (overflow || total < 0 || total > std::numeric_limits<std::int32_t>::max())
    throw EScheduleServer("Interval out of range");
  return static_cast<long>(total);
}

bool IsPassActive(const TScheduleSettings& schedule, const TScheduleMoment& now) {
  // A 0 in days marks the day as scheduled.
  const bool today = schedule.days[static_cast<std::size_t>(now.weekday % 7)] == 0;
  // Both edges are converted on every call, so a bad window value in the settings raises
  // EScheduleServer here instead of returning false.
  const long start = TimeOfDayMillis(schedule.startHour, schedule.startMin, schedule.startSec);
  const long end = TimeOfDayMillis(schedule.endHour, schedule.endMin, schedule.endSec);
  // Both edges are excluded: with the default start of 1,000 ms, a moment at 1,000 is inactive and
  // one at 1,001 is active.
  return today && start < now.millisOfDay && now.millisOfDay < end;
}

}  // namespace qp
