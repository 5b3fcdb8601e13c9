// The fax module's handlers, called as the receive session calls them: the
// log line of each log code, the hand-over of a completely received fax
// with the caller's id, a new file for every call, the accepted call and
// the error text; and Start with "Fax Port" 0, which does nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/LogWriter.h"
#include "base/Settings.h"
#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "server/faxin/InFaxModule.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

class InFaxModuleTest : public ::testing::Test {
 protected:
  InFaxModuleTest() {
    test::enableLog(kLogFAX);
    module.emplace((dir.path() / "Faxes").string(),
                   [this](const ReceivedFax& fax) { received.push_back(fax); },
                   [this] { ++sessionEnds; });
  }
  std::size_t Lines(const std::string& text) { return test::countLogLines(kLogFAX, text); }

  test::TempMachineRoot root;
  test::TempDir dir;
  std::vector<ReceivedFax> received;
  int sessionEnds = 0;
  std::optional<TInFaxModule> module;
};

TEST_F(InFaxModuleTest, EachLogCodeWritesItsLine) {
  struct Case {
    int code;
    const char* line;  // nullptr: nothing is logged
  };
  const Case cases[] = {{1, "Fax transmission starts."}, {2, nullptr},
                        {3, "Fax transmission has failed."}, {4, "Starting receiving fax."},
                        {6, "Skiping receiving fax."}, {7, "Failure receiving fax."},
                        {0, nullptr}, {8, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::size_t before = c.line ? Lines(c.line) : 0;
    module->FaxFaxLog(*module->Fax, c.code);
    if (c.line) EXPECT_EQ(Lines(c.line), before + 1);
  }
  EXPECT_TRUE(received.empty());
  auto log = LogFilePath(kLogFAX, std::chrono::system_clock::now());
  EXPECT_EQ(test::countLogLines(kLogFAX, "", true), 5u) << test::readFile(log);
}

TEST_F(InFaxModuleTest, AReceivedFaxIsHandedOverWithItsOwnFile) {
  std::string first, second;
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
  EXPECT_EQ(Lines("Fax error: " + comm::ErrorCodeText(comm::ecCancelRequested)), 1u);
  module->FaxFaxFinish(*module->Fax, 0);
  EXPECT_EQ(sessionEnds, 1);
}

TEST_F(InFaxModuleTest, FaxPortZeroStartsNothing) {
  settings().FaxPort = 0;
  EXPECT_FALSE(module->Start());
  EXPECT_FALSE(module->PortOpen());
  EXPECT_EQ(test::countLogLines(kLogFAX, "", true), 0u);
}

}  // namespace
}  // namespace qp
