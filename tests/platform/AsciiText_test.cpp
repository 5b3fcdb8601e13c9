// ASCII letter case and trimming.
#include "platform/AsciiText.h"

#include <gtest/gtest.h>

#include <string>

namespace qp {
namespace {

using namespace std::string_literals;

TEST(AsciiTextTest, Case) {
  struct Case {
    std::string text, upper, lower;
  };
  // Only the ASCII letters change case. Neighbours such as '@', '[', '`' and '{', bytes above 127
  // and an embedded NUL (kept by the s literals) stay as they are.
  const Case cases[] = {
      {"", "", ""},
      {"mail From:", "MAIL FROM:", "mail from:"},
      {"AbZz@09[`{", "ABZZ@09[`{", "abzz@09[`{"},  // the bytes beside the letters stay
      {"caf\xc3\xa9 \xe9", "CAF\xc3\xa9 \xe9", "caf\xc3\xa9 \xe9"},
      {"a\0b"s, "A\0B"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiUpper(c.text), c.upper) << c.text;
    EXPECT_EQ(AsciiLower(c.text), c.lower) << c.text;
  }
}

TEST(AsciiTextTest, Comparison) {
  struct Case {
    std::string a, b;
    bool equals, startsWith;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"QUIT", "quit", true, true},
      {"Content-Type", "content-type", true, true},
      {"RCPT TO:<x>", "rcpt to:", false, true},
      {"RCPT", "rcpt to:", false, false},          // shorter than the prefix
      {"[", "{", false, false},                     // not letters: no case to ignore
      {"@", "`", false, false},
      {"\xe9", "\xc9", false, false},               // Latin-1 letters are bytes
      {"x", "", false, true},
  };
  // Equality is checked in both argument orders. AsciiIStartsWith(a, b) asks whether a begins with
  // b, so an empty b matches any a.
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiIEquals(c.a, c.b), c.equals) << c.a << " / " << c.b;
    EXPECT_EQ(AsciiIEquals(c.b, c.a), c.equals) << c.b << " / " << c.a;
    EXPECT_EQ(AsciiIStartsWith(c.a, c.b), c.startsWith) << c.a << " / " << c.b;
  }
}

TEST(AsciiTextTest, Trimming) {
  struct Case {
    std::string text, both, left, right, controls;
  };
  // The first three trims remove only space, tab, CR and LF. TrimAsciiControls also removes other
  // control bytes such as NUL, VT and FF, but 0xA0 survives every trim.
  const Case cases[] = {
      {"", "", "", "", ""},
      {" \t\r\n", "", "", "", ""},
      {"  a b \r\n", "a b", "a b \r\n", "  a b", "a b"},
      {"\tx\t", "x", "x\t", "\tx", "x"},
      // other control characters are not blanks; the header trim takes them
      {"\x01 v \x0b\x0c", "\x01 v \x0b\x0c", "\x01 v \x0b\x0c", "\x01 v \x0b\x0c", "v"},
      {"\0 v"s, "\0 v"s, "\0 v"s, "\0 v"s, "v"},
      {"\xa0v\xa0", "\xa0v\xa0", "\xa0v\xa0", "\xa0v\xa0", "\xa0v\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimAscii(c.text), c.both) << c.text;
    EXPECT_EQ(TrimAsciiLeft(c.text), c.left) << c.text;
    EXPECT_EQ(TrimAsciiRight(c.text), c.right) << c.text;
    EXPECT_EQ(TrimAsciiControls(c.text), c.controls) << c.text;
  }
}

}  // namespace
}  // namespace qp
