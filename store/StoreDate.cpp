// Date text of the store's date-string fields.
#include "store/StoreDate.h"

#include <cstdio>

#include "base/GeneralRoutines.h"

namespace qp {

std::string StoreDateText(const std::tm& local, const std::string& zone) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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

}  // namespace qp
