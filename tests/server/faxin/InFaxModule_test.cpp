// The fax module's handlers, called as the receive session calls them: the
// log line of each log code, the hand-over of a completely received fax
// with the caller's id, a new file for every call, the accepted call and
// the error text; Start with "Fax Port" 0, which does nothing; and the
// rates offered to a caller, which follow what the modem reports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/fax/FaxCapabilities.h"
#include "server/faxin/InFaxModule.h"
#include "tests/comm/fax/Class1Call.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/comm/fax/ScriptedModem.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InFaxModuleTest : public ::testing::Test {
 protected:
  // Logging for kLogFAX is turned on before the module is built, so every line the module writes
  // from then on can be counted; received faxes collect in received and each session end bumps
  // sessionEnds.
  InFaxModuleTest() {
    test::enableLog(kLogFAX);
    module.emplace((dir.path() / "Faxes").string(),
                   [this](const ReceivedFax& fax) { received.push_back(fax); },
                   [this] { ++sessionEnds; });
  }
  // Counts the FAX log lines matching text; the tests compare counts before and after a call
  // rather than relying on a fresh log.
  std::size_t Lines(const std::string& text) { return test::countLogLines(kLogFAX, text); }

  test::TempMachineRoot root;
  test::TempDir dir;
  std::vector<ReceivedFax> received;
  int sessionEnds = 0;
  // Held in an optional so a test can rebuild the module with emplace, as the rates test does for
  // each port, and destroy it with reset.
  std::optional<TInFaxModule> module;
};

TEST_F(InFaxModuleTest, EachLogCodeWritesItsLine) {
  struct Case {
    int code;
    const char* line;  // nullptr: nothing is logged
  };
  // Code 5 is left out because it hands a fax over, which the next test checks; codes 2, 0 and 8
  // must write nothing.
  const Case cases[] = {{1, "Fax transmission starts."}, {2, nullptr},
                        {3, "Fax transmission has failed."}, {4, "Starting receiving fax."},
                        {6, "Skiping receiving fax."}, {7, "Failure receiving fax."},
                        {0, nullptr}, {8, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Only codes that have a line take a before-count, so each check compares that line's own
    // count plus one.
    std::size_t before = c.line ? Lines(c.line) : 0;
    module->FaxFaxLog(*module->Fax, c.code);
    if (c.line) { EXPECT_EQ(Lines(c.line), before + 1); }
  }
  EXPECT_TRUE(received.empty());
  auto log = LogFilePath(kLogFAX, std::chrono::system_clock::now());
  // Five lines in all: one each for codes 1, 3, 4, 6 and 7, and none from the three silent codes.
  EXPECT_EQ(test::countLogLines(kLogFAX, "", true), 5u) << test::readFile(log);
}

TEST_F(InFaxModuleTest, AReceivedFaxIsHandedOverWithItsOwnFile) {
  std::string first, second;
  // FaxFaxName supplies a new file path that ReceivedFaxFile then reports; log code 5 hands that
  // file over, so two name-then-log pairs give two distinct files and two entries in received.
  module->FaxFaxName(*module->Fax, first);
  EXPECT_EQ(module->ReceivedFaxFile(), first);
  module->FaxFaxLog(*module->Fax, 5);
  module->FaxFaxName(*module->Fax, second);
  module->FaxFaxLog(*module->Fax, 5);
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), dir.path() / "Faxes");
  EXPECT_TRUE(fs::exists(first) && fs::exists(second));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].file, first);
  EXPECT_EQ(received[1].file, second);
  EXPECT_EQ(Lines("A fax has been received."), 2u);
}

TEST_F(InFaxModuleTest, CallsAreAcceptedAndErrorsLoggedWithTheirText) {
  bool accept = false;
  module->FaxFaxAccept(*module->Fax, accept);
  EXPECT_TRUE(accept);
  EXPECT_EQ(Lines("Incoming Fax accepted"), 1u);
  module->FaxFaxError(*module->Fax, comm::ecCancelRequested);
  // The expected line is built with ErrorCodeText, so it follows whatever text that routine gives
  // the code.
  EXPECT_EQ(Lines("Fax error: " + comm::ErrorCodeText(comm::ecCancelRequested)), 1u);
  // Finishing the session with 0 runs the end callback exactly once.
  module->FaxFaxFinish(*module->Fax, 0);
  EXPECT_EQ(sessionEnds, 1);
}

TEST_F(InFaxModuleTest, FaxPortZeroStartsNothingAndSaysWhy) {
  // With FaxPort 0, Start returns its reason instead of opening a port, and that reason is the
  // only FAX log line.
  settings().FaxPort = 0;
  const std::string why = "Incoming Fax Server not started: \"Fax Port\" is 0 (no fax port is set)";
  EXPECT_EQ(module->Start(), why);
  EXPECT_FALSE(module->PortOpen());
  EXPECT_EQ(test::countLogLines(kLogFAX, why), 1u);
  EXPECT_EQ(test::countLogLines(kLogFAX, "", true), 1u);
}

// A Class 1 modem reports its modulations; the DIS the service sends to a
// caller offers the fastest of them (T.30 bits 11-14 in the second octet:
// V.27 ter 0x08, V.27 ter and V.29 0x0C, with V.17 0x2C).
TEST_F(InFaxModuleTest, TheRatesOfferedFollowTheModemsModulations) {
  struct Case {
    const char* modulations;
    int rateBits;
  };
  const Case cases[] = {{"24,48,72,73,74,96,97,98,121,122,145,146", 0x2C},
                        {"24,48,72,96", 0x0C},
                        {"24,48", 0x08}};
  fs::create_directories(root.path() / "windows");
  // A minimal modem record named Scripted; the registry's "Fax Modem Type" selects it for Start.
  test::writeFile(root.path() / "windows" / "QKMODEM.INI",
                  "[Index]\r\nScripted=#\r\n[Scripted]\r\nInitCmd=ATZ^M\r\nOkMsg=OK\r\n");
  RegWriteString("Server", "Fax Modem Type", "Scripted");
  settings().FaxNoRingAnswer = 1;
  // Incremented before use, so the three cases link COM5, COM6 and COM7, each a new link to its
  // own scripted modem; create_symlink would throw on an existing name.
  int number = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modulations);
    auto caller = std::make_shared<test::Class1Call>();
    caller->SetModulations(c.modulations);
    caller->Begin({test::Take(test::Class1Move::TakeFrames), test::Frame(comm::kFcfDcn, true)});
    test::ScriptedModem modem(
        [caller](test::ScriptedModem& m, const std::string& line) { return (*caller)(m, line); });
    fs::create_directories(root.path() / "com");
    fs::create_symlink(modem.SlavePath(), root.path() / "com" / ("COM" + std::to_string(++number)));
    settings().FaxPort = number;
    // Rebuilt for each case so Start reads the FaxPort just set.
    module.emplace((dir.path() / "Faxes").string(), [](const ReceivedFax&) {}, [] {});
    ASSERT_EQ(module->Start(), "") << test::readFile(LogFilePath(kLogFAX, std::chrono::system_clock::now()));
    // RING is sent only once the session waits for calls, so the answer path sees it.
    ASSERT_TRUE(test::PumpUntil([&] { return module->Fax->StatusCode() == comm::fpsWaiting; }, 30s));
    modem.Line("RING");
    // Returns the info of the first DIS frame the caller took, or an empty string until one
    // arrives; the wait below needs at least 3 bytes before octet 1 is read.
    auto dis = [&] {
      auto frames = caller->FramesTaken();
      for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i] == comm::kFcfDis) return caller->FrameInfosTaken()[i];
      return std::string();
    };
    ASSERT_TRUE(test::PumpUntil([&] { return dis().size() >= 3; }, 30s));
    // The mask 0x3C keeps only the rate bits of the second octet; for the first case, 0x2C & 0x3C
    // stays 0x2C.
    EXPECT_EQ(static_cast<std::uint8_t>(dis()[1]) & 0x3C, c.rateBits);
    // Stopping and destroying the module before the next case releases this port and starts the
    // next case with a new module.
    module->Stop();
    module.reset();
  }
}

}  // namespace
}  // namespace qp
