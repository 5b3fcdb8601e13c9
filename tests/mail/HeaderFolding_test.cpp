// Header lines within 998 octets: a line folded at its blanks reads back
// the same once unfolded; parameters are folded between them, continued
// in the RFC 2231 pieces when one is longer than a line, closed when a
// quote was left open, and left out when they cannot be kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/HeaderFolding.h"
#include "mail/MailText.h"

namespace qp {
namespace {

// Joins Count copies of Word with one blank between them, so Words(3, "ab") is "ab ab ab" and a
// Count of 0 gives an empty string.
std::string Words(std::size_t Count, const std::string& Word) {
  std::string text;
  for (std::size_t i = 0; i < Count; ++i) text += (i == 0 ? "" : " ") + Word;
  return text;
}

// Puts the lines together with nothing between them: each folded line keeps the blank it was split
// before, so joining them must rebuild the header exactly.
std::string Joined(const std::vector<std::string>& Lines) {
  std::string text;
  for (const std::string& line : Lines) text += line;
  return text;
}

// The failure message shows only the first 40 characters, so a line of thousands of octets does
// not flood the output.
void ExpectWithinLimit(const std::vector<std::string>& Lines) {
  for (const std::string& line : Lines) EXPECT_LE(line.size(), kMaxHeaderLineLength) << line.substr(0, 40);
}

// The lengths sit on the 998-octet limit: "X-A: " is 5 octets, so 993 more give 998 and stay on
// one line, while 994 give 999 and must split at the blank after the colon. "many words" is 12 +
// 200 × 28 + 199 = 5,811 octets, more than five full lines, and exactly six are expected.
TEST(HeaderFolding, ALineIsFoldedBeforeABlankAndUnfoldsToItself) {
  const struct {
    const char* what;
    std::string line;
    // A word longer than a line has no blank to split at, so FoldHeaderLine returns nothing for
    // the whole header, even when a short word comes before the long one.
    std::size_t lines;  // 0: cannot be kept
  } cases[] = {
      {"short", "Subject:  Hello there", 1},
      {"998 octets", "X-A: " + std::string(993, 'a'), 1},
      {"999 octets with a blank", "X-A: " + std::string(994, 'a'), 2},
      {"many words", "References: " + Words(200, "<id-0123456789@host.example>"), 6},
      {"tabs and runs of blanks", "X-B:\t" + Words(150, "abc\t  defgh"), 2},
      {"one word longer than a line", "X-C: " + std::string(1200, 'x'), 0},
      {"blanks only before the long word", "X-D: a " + std::string(1000, 'y'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines = FoldHeaderLine(c.line);
    ASSERT_EQ(lines.size(), c.lines);
    // An empty result means the header is left out, so there is nothing more to check.
    if (lines.empty()) continue;
    ExpectWithinLimit(lines);
    // Folding only splits the line and never adds or removes a character, so the concatenation
    // equals the input.
    EXPECT_EQ(Joined(lines), c.line);
    // A continuation line must start with a blank or tab so a reader takes it as part of the
    // field, and it must hold more than blanks.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      ASSERT_FALSE(lines[i].empty());
      EXPECT_TRUE(lines[i][0] == ' ' || lines[i][0] == '\t');
      EXPECT_NE(lines[i].find_first_not_of(" \t"), std::string::npos);
    }
  }
}

TEST(HeaderFolding, ParametersAreFoldedContinuedClosedOrLeftOut) {
  const std::string longText(3000, 'v');
  std::string euro;
  // Each repetition adds nine characters of escapes, so the extended value is 3,600 octets, over
  // three lines' worth.
  for (int i = 0; i < 400; ++i) euro += "%E2%82%AC";
  const struct {
    const char* what;
    std::vector<std::string> params;
    std::vector<std::string> lines;  // exactly, when given
    std::string attribute;           // else: the continued parameter
    std::string value;               // its value read back
  } cases[] = {
      {"fits on the line", {"charset=\"utf-8\"", "format=flowed", "delsp=yes"},
       {"Content-Type: text/plain; charset=\"utf-8\"; format=flowed; delsp=yes"}, "", ""},
      {"two long ones on lines of their own",
       {"a=\"" + std::string(600, 'a') + "\"", "b=\"" + std::string(600, 'b') + "\""},
       {"Content-Type: text/plain; a=\"" + std::string(600, 'a') + "\";", "\tb=\"" + std::string(600, 'b') + "\""},
       "", ""},
      {"left open at a line break", {"x-note=\"cut here", "format=flowed"},
       {"Content-Type: text/plain; x-note=\"cut here\"; format=flowed"}, "", ""},
      {"left open after a backslash", {"x-note=\"ends \\"},
       {"Content-Type: text/plain; x-note=\"ends \""}, "", ""},
      {"a closed quote with an escaped one", {"x-note=\"say \\\"hi\\\"\""},
       {"Content-Type: text/plain; x-note=\"say \\\"hi\\\"\""}, "", ""},
      {"a quoted value of 3,000 octets", {"charset=\"utf-8\"", "x-long=\"" + longText + "\""}, {}, "x-long",
       longText},
      {"a token of 3,000 octets", {"x-long=" + longText}, {}, "x-long", longText},
      {"an extended value of 3,600 octets", {"title*=utf-8''" + euro}, {}, "title",
       [] {
         // The expected value is each escape of euro replaced by the octet it names, 400 times
         // over.
         std::string decoded;
         for (int i = 0; i < 400; ++i) decoded += "\xE2\x82\xAC";
         return decoded;
       }()},
      {"a piece of a continuation already", {"format=flowed", "x*0=\"" + longText + "\""},
       {"Content-Type: text/plain; format=flowed"}, "", ""},
      {"a name longer than a line", {std::string(1200, 'n') + "=1", "delsp=yes"},
       {"Content-Type: text/plain; delsp=yes"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case folds the same field start, followed by its parameters joined with "; ".
    const std::vector<std::string> lines = FoldParamField("Content-Type: text/plain", c.params);
    ExpectWithinLimit(lines);
    // Cases with exact lines stop here, and the rest check the continued parameter.
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
      continue;
    }
    // A value of 3,000 octets or more needs over three lines of at most 998 octets.
    ASSERT_GT(lines.size(), 3u);
    // Reading the joined lines back shows the pieces are numbered and cut so the parser
    // reassembles the value. For the extended case it also undoes the escapes.
    EXPECT_EQ(GetExtendedParamValue(c.attribute, Joined(lines)), c.value);
    // This is a prefix test: each line after the first begins with a tab, the attribute and "*",
    // so every piece starts a line of its own.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("\t" + c.attribute + "*", 0), 0u);
  }
}

// A piece never ends inside an escape of a quoted value: a backslash and
// what it escapes stay together, so each piece's quotes are closed.
TEST(HeaderFolding, APieceNeverEndsInsideAnEscape) {
  // The pattern of backslash, quote and "b" is three octets long. Moving its start by 0 to 3
  // places lets a piece boundary fall at each phase of it.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    std::string value(shift, 'a');
    // 700 repetitions give 2,100 octets plus the shift, so the value needs several pieces.
    for (int i = 0; i < 700; ++i) value += "\\\"b";
    const std::vector<std::string> lines = FoldParamField("Content-Type: text/plain", {"x=\"" + value + "\""});
    ExpectWithinLimit(lines);
    ASSERT_GT(lines.size(), 2u);
    std::string pieces;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::size_t open = lines[i].find("=\"");
      ASSERT_NE(open, std::string::npos);
      std::string piece = lines[i].substr(open + 2);
      // Every piece but the last ends with the ";" that separates it from the next piece.
      if (piece.ends_with(";")) piece.pop_back();
      // CloseOpenQuote leaves the text unchanged only when its quote is already closed. So no
      // piece may end in a backslash that escapes its closing quote.
      EXPECT_TRUE(CloseOpenQuote("x=\"" + piece) == "x=\"" + piece) << "a piece whose quote stays open";
      ASSERT_TRUE(piece.ends_with("\""));
      piece.pop_back();
      pieces += piece;
    }
    // The pieces, joined without their quotes, equal the value, so no escape was split, dropped or
    // doubled.
    EXPECT_TRUE(pieces == value);
  }
}

}  // namespace
}  // namespace qp
