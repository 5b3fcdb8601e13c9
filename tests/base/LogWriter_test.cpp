// WriteLog: the switch per category, the line format, the five-day
// retention and whole lines from many threads at once.
#include "base/LogWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/RegistryAccess.h"
#include "platform/MachineRoot.h"
#include "tests/support/TestEnv.h"

using namespace qp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Splits on CR LF only, so a bare CR or LF stays inside a line; text after the last CR LF is
// marked with "<no CR LF>" so an unterminated line fails any comparison, and an empty file gives
// no lines.
std::vector<std::string> linesOf(const fs::path& file) {
  std::string text = qp::test::readFile(file);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class LogWriterTest : public ::testing::Test {
 protected:
  fs::path today(const std::string& kind) { return LogFilePath(kind, std::chrono::system_clock::now()); }
  qp::test::TempMachineRoot root;
};

TEST_F(LogWriterTest, WritesOnlyWhileTheSwitchIsOne) {
  struct {
    const char* label;
    bool set;
    int value;
    bool written;
  } cases[] = {{"absent", false, 0, false}, {"zero", true, 0, false}, {"two", true, 2, false}, {"one", true, 1, true}};
  for (const auto& c : cases) {
    // A separate kind per case gives each case its own switch and its own file.
    std::string kind = std::string("K") + c.label;
    // The other tests write "Log to file"; both capitalisations must switch the log on.
    if (c.set) RegWriteInteger(kind, kind + " Log To File", c.value);  // the applet's spelling
    WriteLog(kind, "hello");
    EXPECT_EQ(fs::exists(today(kind)), c.written) << c.label;
  }
}

// The switch is kept between lines only while the registry stays as it
// was: the applet's change takes effect at the next line.
TEST_F(LogWriterTest, ASwitchChangedBetweenLinesTakesEffectAtOnce) {
  // Two lines per value, counted only while the value is 1: the expected totals run 2, 2, 4, 6, 6,
  // 6, 8.
  const int values[] = {1, 0, 1, 1, 0, 0, 1};
  std::size_t expected = 0;
  for (int value : values) {
    RegWriteInteger("FAX", "FAX Log to file", value);
    WriteLog("FAX", "line");
    WriteLog("FAX", "line");
    expected += value == 1 ? 2 : 0;
    EXPECT_EQ(fs::exists(today("FAX")) ? linesOf(today("FAX")).size() : 0u, expected);
  }
}

TEST_F(LogWriterTest, FileNameAndLineFormat) {
  RegWriteInteger("SMTP", "SMTP Log to file", 1);
  auto before = std::chrono::system_clock::now();
  WriteLog("SMTP", "Connection from 127.0.0.1");
  WriteLog("SMTP", "second");
  fs::path file = today("SMTP");
  std::time_t t = std::chrono::system_clock::to_time_t(before);
  std::tm local{};
  localtime_r(&t, &local);
  char expectedName[32];
  std::strftime(expectedName, sizeof expectedName, "SMTP%Y%m%d.log", &local);
  EXPECT_EQ(file.filename().string(), expectedName);
  // The log file is placed in the machine root's Windows directory.
  EXPECT_EQ(file.parent_path(), qp::platform::windowsDirectory());
  auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d , Connection from 127\.0\.0\.1)")))
      << lines[0];
  // substr(19) skips the 19-character "YYYY-MM-DD HH:MM:SS" timestamp, which leaves " , " and the
  // text.
  EXPECT_EQ(lines[1].substr(19), " , second");
}

// Control characters other than TAB never reach the file: each is written
// as \x and two hex digits, so every line ends at its own CR LF; the other
// bytes, non-ASCII ones too, are written as they are.
TEST_F(LogWriterTest, ControlCharactersAreWrittenAsHexEscapes) {
  RegWriteInteger("POP", "POP Log to file", 1);
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {std::string("alice\0bob USER", 14), "alice\\x00bob USER"},
      {"one\rtwo", "one\\x0dtwo"},
      {"one\ntwo", "one\\x0atwo"},
      {"one\r\ntwo", "one\\x0d\\x0atwo"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"rub\x7fout", "rub\\x7fout"},
      {std::string("\x01\x1f\0", 3), "\\x01\\x1f\\x00"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9 \\x00 as typed", "caf\xc3\xa9 \\x00 as typed"},
      {"", ""},
  };
  // The empty text still yields a line, so the file holds exactly one line per case, ten in all.
  for (const auto& c : cases) WriteLog("POP", c.text);
  const std::string content = qp::test::readFile(today("POP"));
  // Only TAB, CR and LF may appear below 0x20, and 0x7F may not appear at all.
  for (char byte : content) {
    const auto code = static_cast<unsigned char>(byte);
    EXPECT_FALSE((code < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || code == 0x7F)
        << "control byte " << static_cast<int>(code) << " in the file";
  }
  auto lines = linesOf(today("POP"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(19), " , " + cases[i].written) << i;
}

TEST_F(LogWriterTest, FileOfFiveDaysEarlierIsDeletedSixStays) {
  RegWriteInteger("POP", "POP Log to file", 1);
  auto now = std::chrono::system_clock::now();
  std::map<int, fs::path> old;
  // Only the POP file of exactly five days earlier goes; those of 4, 6 and 30 days, and the ISP
  // file of five days, all remain.
  for (int days : {4, 5, 6, 30}) {
    old[days] = LogFilePath("POP", now - std::chrono::hours(24 * days));
    fs::create_directories(old[days].parent_path());
    qp::test::writeFile(old[days], "old\r\n");
  }
  fs::path otherKind = LogFilePath("ISP", now - std::chrono::hours(24 * 5));
  qp::test::writeFile(otherKind, "old\r\n");
  WriteLog("POP", "new day");
  EXPECT_TRUE(fs::exists(old[4]));
  EXPECT_FALSE(fs::exists(old[5]));
  EXPECT_TRUE(fs::exists(old[6]));
  EXPECT_TRUE(fs::exists(old[30]));
  EXPECT_TRUE(fs::exists(otherKind));
  // Today's file holds only the one new line.
  EXPECT_EQ(linesOf(today("POP")).size(), 1u);
}

TEST_F(LogWriterTest, ManyThreadsGiveWholeLinesNoneLost) {
  RegWriteInteger("ISP", "ISP Log to file", 1);
  // 1600 lines in all; thread t pads with 100 + 37t copies of its letter, so thread 7 writes 359
  // 'h'.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string filler(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) WriteLog("ISP", std::to_string(t) + ":" + std::to_string(i) + ":" + filler);
    });
  for (auto& th : threads) th.join();
  auto lines = linesOf(today("ISP"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    // 22 is the 19-character timestamp plus " , ", so the text begins with the thread digit.
    ASSERT_GT(line.size(), 22u) << line;
    std::string text = line.substr(22);
    int t = text[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    std::string filler(100 + t * 37, static_cast<char>('a' + t));
    // An intact filler after the last colon shows that no other thread's bytes were interleaved
    // into the line.
    EXPECT_EQ(text.substr(text.rfind(':') + 1), filler) << line;
    // Each "t:i" occurs once, so 1600 distinct keys mean no line was lost or repeated.
    seen.insert(text.substr(0, text.rfind(':')));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Whatever happens to the day's file between two lines, the next line lands
// in the file the name gives, and a file moved away keeps only what it had.
TEST_F(LogWriterTest, ALineLandsInTheFileItsNameGivesNow) {
  struct {
    const char* label;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> atName;  // the texts of the lines at the name afterwards
  } cases[] = {
      {"untouched", [](const fs::path&) {}, {"first", "second"}},
      {"deleted", [](const fs::path& file) { fs::remove(file); }, {"second"}},
      {"renamed away", [](const fs::path& file) { fs::rename(file, file.string() + ".old"); }, {"second"}},
      {"replaced",
       [](const fs::path& file) {
         // The new file is written beside the old one and renamed over it, so the name then holds
         // "other", with "second" appended after it.
         qp::test::writeFile(file.string() + ".new", "2000-01-01 00:00:00 , other\r\n");
         fs::rename(file.string() + ".new", file);
       },
       {"other", "second"}},
  };
  for (const auto& c : cases) {
    // Kinds R0 to R3 are taken from the case's index, so no two cases share a file.
    const std::string kind = std::string("R") + std::to_string(&c - cases);
    RegWriteInteger(kind, kind + " Log to file", 1);
    const fs::path file = today(kind);
    WriteLog(kind, "first");
    c.change(file);
    WriteLog(kind, "second");
    std::vector<std::string> texts;
    for (const std::string& line : linesOf(file)) texts.push_back(line.substr(line.find(" , ") + 3));
    EXPECT_EQ(texts, c.atName) << c.label;
    // A file moved away must keep only "first".
    if (fs::exists(file.string() + ".old")) { EXPECT_EQ(linesOf(file.string() + ".old").size(), 1u) << c.label; }
  }
}

TEST_F(LogWriterTest, AnUnwritableDirectoryDropsTheLineQuietly) {
  RegWriteInteger("FAX", "FAX Log to file", 1);
  fs::path dir = qp::platform::windowsDirectory();
  // A regular file in the folder's place makes the log file impossible to create; after it is
  // removed, WriteLog must recreate the folder itself, and "lost" must leave nothing behind.
  fs::remove_all(dir);
  qp::test::writeFile(dir, "a file where the folder should be");
  EXPECT_NO_THROW(WriteLog("FAX", "lost"));
  fs::remove(dir);
  WriteLog("FAX", "kept");
  EXPECT_EQ(linesOf(today("FAX")).size(), 1u);
}

}  // namespace
