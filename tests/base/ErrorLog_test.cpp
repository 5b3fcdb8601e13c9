// The one catch-and-log helper: the cause of whatever was thrown reaches
// the daily log behind the words of the caller, and goes no further.
#include "base/ErrorLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

// Reads the kLogPOP log file whose name LogFilePath derives from the current time; returns "" when
// that file does not exist.
std::string todaysLog() {
  auto path = LogFilePath(kLogPOP, std::chrono::system_clock::now());
  return std::filesystem::exists(path) ? test::readFile(path) : std::string();
}

// RunLogged returns true when the body runs to its end. When the body throws, it logs the caller's
// words, a colon and the cause, using "unknown error" for anything that is not a std::exception,
// and returns false without passing the exception on.
TEST(ErrorLogTest, RunLoggedLogsTheCauseOfWhatEscapes) {
  struct Case {
    const char* what;
    std::function<void()> body;
    bool ranToEnd;
    const char* logged;  // the line's text, "" for no line
  } cases[] = {
      {"no error", [] {}, true, ""},
      {"a std::exception", [] { throw std::runtime_error("table is locked"); }, false,
       "Listing stopped: table is locked"},
      {"anything else", [] { throw 42; }, false, "Listing stopped: unknown error"},
  };
  for (const Case& c : cases) {
    // Each case gets its own machine root, so a line logged by an earlier case cannot satisfy a
    // later search, and the "no error" case sees an empty log.
    test::TempMachineRoot root;
    // The registry value "<kLogPOP> Log to file" set to 1 turns on logging to the file.
    RegWriteInteger(kLogPOP, std::string(kLogPOP) + " Log to file", 1);
    EXPECT_EQ(RunLogged(kLogPOP, "Listing stopped", c.body), c.ranToEnd) << c.what;
    std::string log = todaysLog();
    if (*c.logged == '\0')
      EXPECT_EQ(log, "") << c.what;
    else
      EXPECT_NE(log.find(std::string(" , ") + c.logged + "\r\n"), std::string::npos) << c.what << ": " << log;
  }
}

// CaughtErrorText reads the exception that is being handled, so it works even in a catch of a base
// class: here logic_error catches an invalid_argument.
TEST(ErrorLogTest, LogCaughtWorksInsideAnyCatch) {
  test::TempMachineRoot root;
  RegWriteInteger(kLogPOP, std::string(kLogPOP) + " Log to file", 1);
  try {
    throw std::invalid_argument("no such record");
  } catch (const std::logic_error&) {
    EXPECT_EQ(CaughtErrorText(), "no such record");
    LogCaught(kLogPOP, "Lookup failed");
  }
  EXPECT_NE(todaysLog().find(" , Lookup failed: no such record\r\n"), std::string::npos);
}

// NotifyOperator writes to standard error and to the log; TellOperator writes only to standard
// error, and each ends its line with "\n".
TEST(ErrorLogTest, AnOperatorNoticeReachesTheLogAndStandardError) {
  test::TempMachineRoot root;
  RegWriteInteger(kLogPOP, std::string(kLogPOP) + " Log to file", 1);
  testing::internal::CaptureStderr();
  NotifyOperator(kLogPOP, "POP3 server: port 110 could not be opened");
  TellOperator("the service body failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "POP3 server: port 110 could not be opened\nthe service body failed\n");
  const std::string log = todaysLog();
  EXPECT_NE(log.find(" , POP3 server: port 110 could not be opened\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("the service body failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace qp
