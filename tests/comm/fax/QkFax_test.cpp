// The fax components' notification handling without a modem: status
// flags, log codes and the fax file, file names by the naming mode, the
// accept default, and the send component's next fax.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comm/fax/QkFax.h"
#include "comm/fax/SendEngine.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

TEST(QkReceiveFax, StatusFlagsFollowTheArgumentBits) {
  TQkReceiveFax fax;
  std::vector<std::pair<bool, bool>> seen;
  fax.OnFaxStatus = [&](TQkCustomAbstractFax&, bool first, bool last) {
    seen.emplace_back(first, last);
  };
  // The values 0 to 3 cover every combination of the two low bits: bit 0 sets first and bit 1 sets
  // last, so 2 gives (false, true).
  for (platform::WPARAM arg : {0u, 1u, 2u, 3u}) fax.HandleMessage(kFaxStatusMsg, arg, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{
                      {false, false}, {true, false}, {false, true}, {true, true}}));
}

// The default naming mode numbers files inside the destination directory, while mode 5 gives a
// fixed name with no directory joined to it.
TEST(QkReceiveFax, NamesByCountOrFixedAndTheFileClearedAfterTheLog) {
  qp::test::TempDir dir;
  TQkReceiveFax fax;
  fax.SetDestinationDir(dir.path().string());
  std::string nameInHandler;
  fax.OnFaxLog = [&](TQkCustomAbstractFax& f, std::int32_t) { nameInHandler = f.GetFaxFile(); };
  fax.HandleMessage(kFaxNameMsg, 0, 0);
  EXPECT_EQ(fax.GetFaxFile(), (dir.path() / "FAX0001.QKF").string());
  // The log handler runs before the file name is cleared, so it still sees the name that was in
  // use.
  fax.HandleMessage(kFaxLogMsg, lfaxReceiveOk, 0);
  EXPECT_EQ(nameInHandler, (dir.path() / "FAX0001.QKF").string());
  EXPECT_EQ(fax.GetFaxFile(), "");
  fax.SetNamingMode(5);
  fax.HandleMessage(kFaxNameMsg, 0, 0);
  EXPECT_EQ(fax.GetFaxFile(), "noname.apf");
  // A start log leaves the name in place; in this test only the receive-ok log cleared it.
  fax.HandleMessage(kFaxLogMsg, lfaxReceiveStart, 0);
  EXPECT_EQ(fax.GetFaxFile(), "noname.apf");
  // A name set by the OnFaxName handler replaces the generated one.
  fax.OnFaxName = [](TQkCustomAbstractFax&, std::string& name) { name = "mine.qkf"; };
  fax.HandleMessage(kFaxNameMsg, 0, 0);
  EXPECT_EQ(fax.GetFaxFile(), "mine.qkf");
}

TEST(QkReceiveFax, AcceptsWithoutHandler) {
  TQkReceiveFax fax;
  // With no accept handler the reply is 1, which accepts the fax; a handler that sets accept to
  // false makes the reply 0.
  EXPECT_EQ(fax.HandleMessage(kFaxAcceptMsg, 0, 0), 1);
  fax.OnFaxAccept = [](TQkCustomAbstractFax&, bool& accept) { accept = false; };
  EXPECT_EQ(fax.HandleMessage(kFaxAcceptMsg, 0, 0), 0);
}

TEST(QkSendFax, WithoutHandlerOneFaxPerSession) {
  TQkSendFax fax;
  fax.SetPhoneNumber("5551234");
  fax.SetFaxFile("letter.qkf");
  // Without a handler, the phone number and file set beforehand give exactly one fax, and the next
  // request answers 0.
  EXPECT_EQ(fax.HandleMessage(kFaxNextMsg, 0, 0), 1);
  EXPECT_EQ(fax.HandleMessage(kFaxNextMsg, 0, 0), 0);
  int calls = 0;
  fax.OnFaxNext = [&](TQkCustomAbstractFax&, std::string& phone, std::string& file,
                      std::string& cover) {
    // From the third call on the handler changes nothing, and the component then answers 0.
    if (++calls > 2) return;
    phone = "555000" + std::to_string(calls);
    file = "f" + std::to_string(calls) + ".qkf";
    cover = "";
  };
  EXPECT_EQ(fax.HandleMessage(kFaxNextMsg, 0, 0), 1);
  EXPECT_EQ(fax.PhoneNumber(), "5550001");
  EXPECT_EQ(fax.GetFaxFile(), "f1.qkf");
  EXPECT_EQ(fax.HandleMessage(kFaxNextMsg, 0, 0), 1);
  EXPECT_EQ(fax.HandleMessage(kFaxNextMsg, 0, 0), 0);
}

TEST(SendPages, LongTextCoverContinuesOnANewPage) {
  std::string text;
  // The 400 lines are more than one cover page holds.
  for (int i = 0; i < 400; ++i) text += "Line " + std::to_string(i) + "\n";
  EXPECT_EQ(TextCoverPages("Short cover\n", false, 0).size(), 1u);
  EXPECT_GE(TextCoverPages(text, false, 0).size(), 2u);
}

TEST(SendPages, HeaderLineLinesArePaddedToTheMinimum) {
  std::string plain = HeaderLineData("HEADER", false, 0);
  std::string padded = HeaderLineData("HEADER", false, 40);
  EXPECT_GT(padded.size(), plain.size());
  // The third argument, 40, makes the header line longer and a whole multiple of 40 bytes.
  EXPECT_EQ(padded.size() % 40, 0u);
}

}  // namespace
}  // namespace qp::comm
