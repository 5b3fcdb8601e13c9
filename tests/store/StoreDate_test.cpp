// The date text of DTRECSTR and DTCMPSTR.
#include "store/StoreDate.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

std::tm Local(int year, int mon, int mday, int wday, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_wday = wday;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(StoreDate, EnglishNamesTwoDigitFieldsAndTheOffset) {
  EXPECT_EQ(StoreDateText(Local(2026, 12, 5, 6, 9, 4, 3), "+0100"),
            "Sat, 05 Dec 2026 09:04:03 +0100");
  EXPECT_EQ(StoreDateText(Local(2027, 1, 31, 0, 23, 59, 59), "-0500"),
            "Sun, 31 Jan 2027 23:59:59 -0500");
  EXPECT_EQ(StoreDateText(Local(2026, 7, 1, 3, 0, 0, 0), ""), "Wed, 01 Jul 2026 00:00:00 ");
}

TEST(StoreDate, NowHasTheSameShape) {
  std::string now = StoreDateTextNow();
  ASSERT_GE(now.size(), 26u);
  EXPECT_EQ(now.substr(3, 2), ", ");
  EXPECT_EQ(now[25], ' ');
  EXPECT_EQ(now[16], ' ');
  EXPECT_EQ(now[19], ':');
}

// The moment a stored date names, as outbound delivery reads it to tell how
// long a message has waited.
TEST(StoreDate, TextsReadBackAsTheMomentTheyName) {
  const struct {
    const char* text;
    bool readable;
    std::time_t when;
  } cases[] = {
      {"Sat, 05 Dec 2026 09:04:03 +0100", true, 1796457843},
      {"Sat, 05 Dec 2026 03:04:03 -0500", true, 1796457843},
      {"Sat, 05 Dec 2026 08:04:03 ", true, 1796457843},  // within an hour of UTC: no offset
      {"Sat, 05 Dec 2026 08:04:03", true, 1796457843},
      {"Sat, 05 Dec 2026 08:04:03    ", true, 1796457843},
      {"Sun, 31 Jan 2027 23:59:59 +0000", true, 1801439999},
      {"", false, 0},
      {"12/12/2026 10:00:00", false, 0},
      {"Sat, 05 Dek 2026 08:04:03 ", false, 0},
      {"Sat, 05 Dec 2026 08:04:03 +01", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::time_t when = 0;
    EXPECT_EQ(StoreDateTime(c.text, when), c.readable);
    if (c.readable) {
      EXPECT_EQ(when, c.when);
    }
  }
  // What the store writes now reads back as now.
  std::time_t when = 0;
  ASSERT_TRUE(StoreDateTime(StoreDateTextNow(), when));
  EXPECT_LE(std::abs(std::time(nullptr) - when), 3600 + 5);
}

}  // namespace
}  // namespace qp
