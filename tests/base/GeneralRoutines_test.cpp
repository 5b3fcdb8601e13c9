// General routines: clamped string positions, tokens, words and switches,
// paths, masks, the file walk, processes, the time-zone text and bare
// addresses.
#include "base/GeneralRoutines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/TestEnv.h"

using namespace qp;
namespace fs = std::filesystem;

namespace {

// Positions are 1-based: StrMid("abc",2,1) gives "b". A start below 1 is moved to 1 with the count
// kept, so -5 and 2 give "ab". A start past the end or a negative count gives "". PadLeft never
// shortens, and StripTrailingChar removes every trailing copy.
TEST(StringRoutines, PositionsAndCountsAreClamped) {
  struct {
    std::string got, expected;
  } cases[] = {
      {StrMid("abc", 0, 99), "abc"},     {StrMid("abc", 2, 1), "b"},       {StrMid("abc", 4, 1), ""},
      {StrMid("abc", -5, 2), "ab"},      {StrMid("abc", 2, -1), ""},       {StrFrom("abcdef", 3), "cdef"},
      {StrFrom("abc", 9), ""},           {StrLeft("abc", 2), "ab"},        {StrLeft("abc", -1), ""},
      {StrRight("ab", 5), "ab"},         {StrRight("abcd", 2), "cd"},      {StrRight("abcd", 0), ""},
      {PadLeft("7", '0', 8), "00000007"}, {PadLeft("1234", '0', 3), "1234"},
      {StripTrailingChar("a//", '/'), "a"}, {StripTrailingChar("///", '/'), ""},
      {ReplaceChar("a b c", ' ', ""), "abc"}, {ReplaceChar("a.b", '.', "::"), "a::b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(StringRoutines, ReplaceAllVariants) {
  // "aaaa" becomes "aaa", then "aa", then "a".
  std::string s = "aaaa";
  ReplaceAll(s, "aa", "a");  // searched again from the start after each replacement
  EXPECT_EQ(s, "a");
  s = "a\r\n\r\nb";
  ReplaceAll(s, "\r\n", "\n");
  EXPECT_EQ(s, "a\n\nb");
  s = "x.x";
  ReplaceAll(s, "x", "xx");  // a replacement holding the pattern does not loop for ever
  EXPECT_EQ(s, "xx.xx");
  s = "..a..";
  // The start is 1-based: from position 3 of "..a..", only the dots at positions 4 and 5 are
  // doubled. A start past the end changes nothing.
  ReplaceAllFrom(s, ".", "..", 3);
  EXPECT_EQ(s, "..a....");
  s = "abab";
  ReplaceAllFrom(s, "ab", "", 99);
  EXPECT_EQ(s, "abab");
}

TEST(StringRoutines, SearchingAndCounting) {
  // PosFrom returns a 1-based position, or 0 when nothing is found or the pattern is empty; a
  // start of 0 searches from the first character.
  EXPECT_EQ(PosFrom("b", "abab", 1), 2);
  EXPECT_EQ(PosFrom("b", "abab", 3), 4);
  EXPECT_EQ(PosFrom("b", "abab", 5), 0);
  EXPECT_EQ(PosFrom("", "abab", 1), 0);
  EXPECT_EQ(PosFrom("a", "abab", 0), 1);
  // Matches do not overlap: "aaaa" holds two "aa" from position 1, but from position 2 only "aaa"
  // is searched, which holds one.
  EXPECT_EQ(CountSubStr("a\tb\tc\t", "\t", 1), 3);
  EXPECT_EQ(CountSubStr("aaaa", "aa", 1), 2);
  EXPECT_EQ(CountSubStr("aaaa", "aa", 2), 1);
  // Counts within count characters from the start: positions 2 to 4 of "a.b.c.d" are ".b.", giving
  // 2, and positions 3 to 5 are "b.c", giving 1; a negative start with a large count covers the
  // whole text.
  EXPECT_EQ(CountChar("a.b.c.d", '.', 2, 3), 2);
  EXPECT_EQ(CountChar("a.b.c.d", '.', 3, 3), 1);
  EXPECT_EQ(CountChar("a.b", '.', -4, 100), 1);
}

TEST(StringRoutines, Tokens) {
  // The index is zero-based; two separators next to each other give an empty token, and a negative
  // index or one past the last token gives "".
  EXPECT_EQ(GetToken("a b c", ' ', 1), "b");
  EXPECT_EQ(GetToken("a", ' ', 3), "");
  EXPECT_EQ(GetToken("a\t\tc", '\t', 1), "");
  EXPECT_EQ(GetToken("a\t\tc", '\t', 2), "c");
  EXPECT_EQ(GetToken("a", ' ', -1), "");

  // pos is 1-based and moves past the separator after each token; it becomes 0 after the last
  // token, and a pos of 0 or one past the end returns "".
  int pos = 1;
  EXPECT_EQ(NextToken("a\tb", '\t', pos), "a");
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(NextToken("a\tb", '\t', pos), "b");
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(NextToken("a\tb", '\t', pos), "");
  EXPECT_EQ(pos, 0);
  pos = 9;
  EXPECT_EQ(NextToken("a\tb", '\t', pos), "");
  EXPECT_EQ(pos, 0);
  pos = 1;
  EXPECT_EQ(NextToken("a\t", '\t', pos), "a");
  EXPECT_EQ(pos, 3);  // after the separator, past the end
  EXPECT_EQ(NextToken("a\t", '\t', pos), "");
  EXPECT_EQ(pos, 0);
}

TEST(StringRoutines, ComparisonAndConversion) {
  // Compares at most n characters without regard to case: "-SMTP" fails against "-SMTP:" because
  // the sixth characters differ, while two equal strings shorter than n match.
  EXPECT_TRUE(SameTextN("-smtp:0", "-SMTP:", 6));
  EXPECT_FALSE(SameTextN("-SMTP", "-SMTP:", 6));
  EXPECT_TRUE(SameTextN("ab", "AB", 9));
  EXPECT_FALSE(SameTextN("ab", "ac", 2));
  struct {
    const char* text;
    int expected;
  } cases[] = {{"25", 25}, {"-7", -7}, {"+3", 3}, {" 110", 110}, {"x", -1}, {"", -1}, {"25 ", -1},
               {"1e3", -1}, {"2147483647", 2147483647}, {"2147483648", -1}, {"-2147483648", -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(StrToIntDefault(c.text, -1), c.expected) << c.text;
}

TEST(StringRoutines, DayOfWeek) {
  using namespace std::chrono;
  // 0 is Sunday and 6 is Saturday. The std::tm version works from the year, month and day alone,
  // since tm_wday is left at 0 and the answer is 1.
  EXPECT_EQ(DayOfWeekIndex(sys_days(year(2026) / December / 13)), 0);  // Sunday
  EXPECT_EQ(DayOfWeekIndex(sys_days(year(2026) / December / 12)), 6);  // Saturday
  std::tm tm{};
  tm.tm_year = 2000 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 3;
  EXPECT_EQ(DayOfWeekIndex(tm), 1);  // Monday
}

TEST(Words, QuotedWordsAndCounts) {
  // Words are split at blanks and tabs. A double-quoted word keeps its inner blanks and loses the
  // quotes, and a doubled quote inside it becomes one quote character.
  const std::string text = "  -N \t\"-DATA:/my mail\" \"say \"\"hi\"\"\"  last";
  EXPECT_EQ(CountWords(text), 4);
  EXPECT_EQ(GetWord(text, 0), "-N");
  EXPECT_EQ(GetWord(text, 1), "-DATA:/my mail");
  EXPECT_EQ(GetWord(text, 2), "say \"hi\"");
  EXPECT_EQ(GetWord(text, 3), "last");
  EXPECT_EQ(GetWord(text, 4), "");
  std::vector<std::string> list{"kept"};
  // Blank input returns false and leaves the list as it was; a successful split replaces the list,
  // so it holds 4 words and not 5.
  EXPECT_FALSE(SplitWords(" \t ", list));
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  EXPECT_TRUE(SplitWords(text, list));
  EXPECT_EQ(list.size(), 4u);
}

TEST(Words, CapturedArgumentsComeBackAsWords) {
  // argv[0] is left out, and the other arguments are quoted so that SplitWords gets them back
  // exactly, including an embedded quote and an empty argument; the string overload drops leading
  // blanks.
  const char* argv[] = {"/usr/bin/vexo32", "-N", "-DATA:/my mail", "a\"b", ""};
  CaptureArgumentText(5, argv);
  std::vector<std::string> words;
  ASSERT_TRUE(SplitWords(ArgumentText(), words));
  EXPECT_EQ(words, (std::vector<std::string>{"-N", "-DATA:/my mail", "a\"b", ""}));
  const char* none[] = {"vexo32"};
  CaptureArgumentText(1, none);
  EXPECT_EQ(ArgumentText(), "");
  CaptureArgumentText("   -x");
  EXPECT_EQ(ArgumentText(), "-x");
}

TEST(Words, Switches) {
  // A switch matches the prefix character, the name without regard to case, and a colon; the index
  // of the first matching word is returned and value is set to the text after the colon.
  std::vector<std::string> list{"-N", "-smtp:0", "-SMTP:1", "-DATA:", "-POP:x", "-DNS"};
  std::string value = "untouched";
  EXPECT_EQ(GetStringSwitch(list, '-', "SMTP", value), 1);  // the first match wins
  EXPECT_EQ(value, "0");
  EXPECT_EQ(GetStringSwitch(list, '-', "data", value), 3);
  EXPECT_EQ(value, "");
  value = "untouched";
  EXPECT_EQ(GetStringSwitch(list, '-', "DNS", value), -1);  // no colon, no match
  EXPECT_EQ(value, "untouched");
  int n = 7;
  // The index is returned even when the text after the colon does not convert to a number.
  EXPECT_EQ(GetIntegerSwitch(list, '-', "POP", n), 4);
  EXPECT_EQ(n, 7);  // does not convert: the previous value stays
  n = 7;
  EXPECT_EQ(GetIntegerSwitch(list, '-', "ISP", n), -1);
  // Matches whole words without regard to case, returning the index or -1.
  EXPECT_EQ(FindSwitchWord(list, "-n", 2), 0);
  EXPECT_EQ(FindSwitchWord(list, "-Q", 2), -1);
}

TEST(Paths, JoinStripAndSplit) {
  struct {
    std::string got, expected;
  } cases[] = {
      {JoinPath("/data", "SMTPFiles"), "/data/SMTPFiles"},
      {JoinPath("/data/", "SMTPFiles"), "/data/SMTPFiles"},
      {JoinPath("/data", "/x"), "/data/x"},
      {JoinPath("", "x"), "x"},
      {JoinPath("a", ""), "a"},
      {StripBackslash("/"), "/"},
      {StripBackslash("//"), "//"},
      {StripBackslash("/data/"), "/data"},
      {StripBackslash("/data"), "/data"},
      {StripBackslash(""), ""},
      {ExtractExtension("/a/b.tar.gz"), ".gz"},
      {ExtractExtension("/a.d/b"), ""},
      {ExtractExtension("c:x.y"), ".y"},
      {ExtractExtension("noext"), ""},
      {ExtractBaseName("/a/b.tar.gz"), "b"},
      {ExtractBaseName("/a.d/MESSAGES.DBF"), "MESSAGES"},
      {ExtractBaseName("c:x.y"), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Paths, Masks) {
  struct {
    const char* name;
    const char* mask;
    bool expected;
  } cases[] = {
      {"MESSAGES.DBF", "*.dbf", true}, {"messages.cdx", "*.DBF", false}, {"README", "*.*", true},
      {"README", "*.", true},          {"a.txt", "*.", false},           {"ISP20261212.log", "ISP*.log", true},
      {"SMTP20261212.log", "ISP*.log", false}, {"ab.c", "a?.c", true},  {"abc.c", "a?.c", false},
      {"x.tar.gz", "*.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.expected) << c.name << " " << c.mask;
  EXPECT_TRUE(MatchWildcard("abcde", "a*e"));
  EXPECT_FALSE(MatchWildcard("abcdf", "a*e"));
}

TEST(Paths, FilesAndTemporaryFiles) {
  qp::test::TempDir dir;
  std::string file = (dir.path() / "f.txt").string();
  qp::test::writeFile(file, "x");
  EXPECT_TRUE(IsDirectory(""));
  EXPECT_TRUE(IsDirectory(dir.path().string()));
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_TRUE(IsExistingFile(file));
  EXPECT_FALSE(IsExistingFile(dir.path().string()));
  EXPECT_FALSE(IsExistingFile(file + ".none"));

  // The TMPDIR path is returned without its trailing slash. CreateTempFile makes an empty file in
  // that folder whose name begins with TMP, adding the leading dot to the extension when it is
  // missing; the two names differ.
  setenv("TMPDIR", (dir.path().string() + "/").c_str(), 1);
  EXPECT_EQ(GetTempDir(), dir.path().string());
  std::string a = CreateTempFile(".eml");
  std::string b = CreateTempFile("eml");
  unsetenv("TMPDIR");
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_TRUE(IsExistingFile(t)) << t;
    EXPECT_EQ(fs::path(t).parent_path(), dir.path());
    EXPECT_EQ(fs::path(t).filename().string().rfind("TMP", 0), 0u);
    EXPECT_EQ(ExtractExtension(t), ".eml");
    EXPECT_EQ(fs::file_size(t), 0u);
  }
}

class WalkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "SMTPFiles" / "deep");
    for (const char* f : {"MESSAGES.DBF", "a.txt", "SMTPFiles/1.eml", "SMTPFiles/deep/2.eml"})
      qp::test::writeFile(dir.path() / f, "x");
  }
  // Records each entry as a path relative to the test folder, with "/" after directories; the
  // callback returns false once stopAfter entries have been seen, which stops the walk.
  std::vector<std::string> walk(const std::string& mask, bool recurse, int& rc, int stopAfter = 1000) {
    std::vector<std::string> seen;
    rc = WalkFiles(mask, faAnyFile, recurse, [&](const std::string& d, const FileEntry& e) {
      seen.push_back(fs::relative(fs::path(d) / e.name, dir.path()).string() +
                     ((e.attr & faDirectory) ? "/" : ""));
      return static_cast<int>(seen.size()) < stopAfter;
    });
    return seen;
  }
  qp::test::TempDir dir;
};

// A directory is reported before its contents, and entries come in the name order the list shows;
// rc 0 means the walk completed.
TEST_F(WalkFilesTest, RecursiveWalkIsDepthFirstOverEveryEntry) {
  int rc;
  auto seen = walk(dir.path().string(), true, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"MESSAGES.DBF", "SMTPFiles/", "SMTPFiles/1.eml", "SMTPFiles/deep/",
                                            "SMTPFiles/deep/2.eml", "a.txt"}));
}

TEST_F(WalkFilesTest, MaskStopAndMissingDirectory) {
  int rc;
  // The mask matches without regard to case, so *.dbf finds MESSAGES.DBF.
  auto seen = walk((dir.path() / "*.dbf").string(), false, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen, std::vector<std::string>{"MESSAGES.DBF"});

  // Stopping the walk from the callback makes WalkFiles return -1.
  seen = walk(dir.path().string(), true, rc, 2);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(seen.size(), 2u);

  // A missing directory gives 3, and a mask that matches nothing gives 18.
  walk((dir.path() / "none" / "*.*").string(), false, rc);
  EXPECT_EQ(rc, 3);
  walk((dir.path() / "*.zzz").string(), false, rc);
  EXPECT_EQ(rc, 18);
}

TEST(Processes, RunCommandLine) {
  qp::test::TempDir dir;
  std::string marker = (dir.path() / "ran").string();
  // With both flags true, the call returns only after the shell has finished, since the marker
  // exists right afterwards; a missing program, an unknown name or a blank command line each
  // return false.
  EXPECT_TRUE(RunCommandLine("/bin/sh -c \"sleep 0.2; touch '" + marker + "'\"", true, true));
  EXPECT_TRUE(IsExistingFile(marker));  // waited for the end
  EXPECT_FALSE(RunCommandLine("/nonexistent/program arg", false, true));
  EXPECT_FALSE(RunCommandLine("no-such-program-anywhere", false, false));
  EXPECT_FALSE(RunCommandLine("   ", false, false));
}

TEST(TimeZone, OffsetText) {
  struct {
    int bias;
    const char* expected;
  } cases[] = {{-330, "+0500"}, {600, "-1000"}, {300, "-0500"}, {-60, "+0100"}, {0, ""}, {59, ""}, {-59, ""}};
  for (const auto& c : cases) EXPECT_EQ(TimeZoneOffsetForBias(c.bias), c.expected) << c.bias;
  // TZ is saved, replaced for two checks with tzset after each change, and then restored or
  // removed.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(TimeZoneOffset(), "-0500");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(TimeZoneOffset(), "");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Addresses, BareAddress) {
  struct {
    std::string addr, expectedAddr, user, domain;
  } cases[] = {
      {"<john@example.com>", "john@example.com", "john", "example.com"},
      {"john@example.com", "john@example.com", "john", "example.com"},
      {"@example.com", "", "", ""},
      {"postmaster", "postmaster", "postmaster", ""},
      {"   ", "", "", ""},
      {"Joe <j@x.org>", "Joe j@x.org", "Joe j", "x.org"},
  };
  for (const auto& c : cases) {
    std::string addr = c.addr, user, domain;
    BareAddress(addr, user, domain);
    EXPECT_EQ(addr, c.expectedAddr) << c.addr;
    EXPECT_EQ(user, c.user) << c.addr;
    EXPECT_EQ(domain, c.domain) << c.addr;
  }
}

}  // namespace
