// Date text of the store's date-string fields.
#include "store/StoreDate.h"

#include <cstdio>
#include <string_view>

#include "base/GeneralRoutines.h"

namespace qp {

namespace {

// Indexed as std::tm counts, so tm_wday 0 is Sunday and tm_mon 0 is January; StoreDateTime takes
// the index of the matched name as tm_mon.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "+hhmm" or "-hhmm" in seconds east of UTC; an empty text is 0.
bool OffsetSeconds(const std::string& zone, long& seconds) {
  seconds = 0;
  if (zone.empty()) return true;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return false;
  for (std::size_t i = 1; i < 5; ++i)
    if (zone[i] < '0' || zone[i] > '9') return false;
  // For "-0130": hours 1, minutes 30, seconds (60 + 30) * 60 * -1 = -5400.
  const long hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const long minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  seconds = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
  return true;
}

}  // namespace

std::string StoreDateText(const std::tm& local, const std::string& zone) {
  // A field out of range falls back to Sun or Jan rather than indexing past the tables; the other
  // fields are printed as they stand.
  int wday = local.tm_wday >= 0 && local.tm_wday < 7 ? local.tm_wday : 0;
  int mon = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d ", kDays[wday],
                local.tm_mday, kMonths[mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec);
  return text + zone;
}

std::string StoreDateTextNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return StoreDateText(local, TimeZoneOffset());
}

bool StoreDateTime(const std::string& text, std::time_t& when) {
  char month[4] = {};
  std::tm fields{};
  int used = 0;
  // %*3s skips the day name unchecked; %n stores where the offset starts, after the blanks the
  // space skips, and does not count among the six conversions.
  if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d %n", &fields.tm_mday, month, &fields.tm_year,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &used) != 6)
    return false;
  fields.tm_mon = -1;
  for (int m = 0; m < 12; ++m)
    if (std::string_view(month) == kMonths[m]) fields.tm_mon = m;
  std::string zone = text.substr(static_cast<std::size_t>(used));
  // An all-blank rest gives npos + 1 = 0, so everything is erased and the empty offset reads as
  // UTC.
  zone.erase(zone.find_last_not_of(' ') + 1);  // a fixed-width column pads with blanks
  long offset = 0;
  if (fields.tm_mon < 0 || !OffsetSeconds(zone, offset)) return false;
  fields.tm_year -= 1900;
  // timegm reads the fields as UTC, so "09:04:03 +0100" less 3600 seconds gives 08:04:03 UTC.
  when = ::timegm(&fields) - offset;
  return true;
}

}  // namespace qp
