// The log views' reader: the tail of a file, then only what grows.
#include <gtest/gtest.h>

#include <fstream>

#include "applet/LogTail.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// Binary append mode writes "\r\n" and a bare "\n" byte for byte, and each call adds to what the
// file already holds.
void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Builds lines "line from" through "line to" inclusive, each ended by CRLF; numbered(1, 3) gives
// three lines.
std::string numbered(int from, int to) {
  std::string text;
  for (int line = from; line <= to; ++line) text += "line " + std::to_string(line) + "\r\n";
  return text;
}

class LogTailTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path log_ = dir_.path() / "SMTP20261212.log";
};

TEST_F(LogTailTest, AFileOf250LinesShowsItsLast200) {
  append(log_, numbered(1, 250));
  TLogTail tail;
  EXPECT_TRUE(tail.Refresh(log_));
  ASSERT_EQ(tail.Lines().size(), 200u);
  EXPECT_EQ(tail.Lines().front(), "line 51");
  EXPECT_EQ(tail.Lines().back(), "line 250");
  EXPECT_FALSE(tail.Refresh(log_));  // nothing new
}

TEST_F(LogTailTest, GrowthIsReadAsItComesAndAHalfLineWaitsForItsEnd) {
  struct Step {
    std::string appended;
    bool changed;
    std::string last;
    std::size_t count;
  } steps[] = {
      {numbered(1, 3), true, "line 3", 3},
      {"line 4 is bei", false, "line 3", 3},
      {"ng written\r\n", true, "line 4 is being written", 4},
      {"unix end\n", true, "unix end", 5},
      {"", false, "unix end", 5},
  };
  TLogTail tail(200);
  for (const Step& step : steps) {
    append(log_, step.appended);
    EXPECT_EQ(tail.Refresh(log_), step.changed) << step.appended;
    ASSERT_EQ(tail.Lines().size(), step.count) << step.appended;
    EXPECT_EQ(tail.Lines().back(), step.last);
  }
}

TEST_F(LogTailTest, ANewFileStartsAfresh) {
  append(log_, numbered(1, 10));
  TLogTail tail(5);
  tail.Refresh(log_);
  EXPECT_EQ(tail.Lines().front(), "line 6");
  // Cut short and written anew.
  fs::remove(log_);
  append(log_, numbered(100, 101));
  EXPECT_TRUE(tail.Refresh(log_));
  EXPECT_EQ(tail.Lines().size(), 2u);
  EXPECT_EQ(tail.Lines().front(), "line 100");
  // The next day's file.
  fs::path tomorrow = dir_.path() / "SMTP20261213.log";
  append(tomorrow, numbered(1, 1));
  EXPECT_TRUE(tail.Refresh(tomorrow));
  EXPECT_EQ(tail.Lines().size(), 1u);
  // A missing file changes nothing.
  EXPECT_FALSE(tail.Refresh(dir_.path() / "missing.log"));
  // A missing file leaves the kept lines as they were.
  EXPECT_EQ(tail.Lines().size(), 1u);
}

TEST_F(LogTailTest, ALargeFileIsReadFromItsTailOnly) {
  // Lines longer than the read chunk and more lines than kept.
  std::string longLine(100000, 'x');
  // Thirty lines of 100002 characters each. Only the last three are kept, so the front is longLine
  // + "27".
  for (int line = 0; line < 30; ++line) append(log_, longLine + std::to_string(line) + "\r\n");
  TLogTail tail(3);
  tail.Refresh(log_);
  ASSERT_EQ(tail.Lines().size(), 3u);
  EXPECT_EQ(tail.Lines().front(), longLine + "27");
  EXPECT_EQ(tail.Lines().back(), longLine + "29");
}

}  // namespace
}  // namespace qp
