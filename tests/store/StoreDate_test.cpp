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

}  // namespace
}  // namespace qp
