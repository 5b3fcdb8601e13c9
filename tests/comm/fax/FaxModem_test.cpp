// The modem dialogue of the fax engine on a scripted modem: a command's
// echo is skipped, an information line needs "OK" after it (an "ERROR"
// there is a failure), class detection reads the class list, and the
// accept notification of a component that does not answer in time lets
// the call in.
#include <gtest/gtest.h>

#include <string>

#include "comm/fax/FaxModem.h"
#include "comm/fax/FaxRecords.h"
#include "comm/serial/Win32Dispatcher.h"
#include "platform/WindowMessages.h"
#include "tests/comm/fax/ScriptedModem.h"

namespace qp::comm {
namespace {

using qp::test::ScriptedModem;

class FaxModemTest : public ::testing::Test {
 protected:
  void Open(ScriptedModem::Script script) {
    modem = std::make_unique<ScriptedModem>(std::move(script));
    ASSERT_EQ(port.OpenPort(modem->SlavePath(), 19200, 0, 8, 1, 8192, 8192), 0);
    engine.Fax->Port = &port;
    engine.Modem->ReplyTimeout = 36;  // 2 s
  }
  void TearDown() override { port.ClosePort(); }

  std::unique_ptr<ScriptedModem> modem;
  TQkWin32Dispatcher port{nullptr};
  FaxEngine engine;
};

TEST_F(FaxModemTest, AnswersOfCommands) {
  Open([](ScriptedModem& m, const std::string& line) {
    if (line == "ATI1") {
      m.Line(line);  // the echo
      m.Line("OK");
    } else if (line == "ATI2") {
      m.Line("QUILLPOST MODEM");
      m.Line("OK");
    } else if (line == "ATI3") {
      m.Line("0,1");
      m.Line("ERROR");
    } else if (line == "ATI4") {
      m.Line("ERROR");
    } else if (line == "ATI5") {
      return true;  // silence
    } else {
      return false;
    }
    return true;
  });
  struct {
    const char* command;
    bool good;
  } cases[] = {{"ATI1", true}, {"ATI2", true}, {"ATI3", false}, {"ATI4", false}, {"ATI5", false}};
  for (const auto& c : cases) EXPECT_EQ(ModemCommandWait(engine, c.command), c.good) << c.command;
}

TEST_F(FaxModemTest, DetectionReadsTheClassList) {
  std::string list = "0,1,2,2.0";
  Open([&list](ScriptedModem& m, const std::string& line) {
    if (line != "AT+FCLASS=?") return false;
    m.Line(list);
    m.Line("OK");
    return true;
  });
  EXPECT_EQ(SetFaxClass(engine, TFaxClass::fcDetect), TFaxClass::fcClass2_0);
  list = "0,1";
  EXPECT_EQ(SetFaxClass(engine, TFaxClass::fcDetect), TFaxClass::fcClass1);
  list = "0";
  EXPECT_EQ(SetFaxClass(engine, TFaxClass::fcDetect), TFaxClass::fcUnknown);
  EXPECT_TRUE(modem->Saw("ATE0Q0V1X4S0=0S2=43"));
}

TEST(FaxNotifications, AcceptIsRefusedOnlyByARefusal) {
  FaxEngine engine;
  int answer = 0;
  platform::RegisterClass("faxAcceptTest", [&answer](platform::HWND, platform::UINT message,
                                                     platform::WPARAM, platform::LPARAM) {
    return message == kFaxAcceptMsg ? static_cast<platform::LRESULT>(answer) : 0;
  });
  engine.Fax->Window = platform::CreateWindow("faxAcceptTest", "");
  ASSERT_NE(engine.Fax->Window, 0u);
  EXPECT_FALSE(NotifyFaxAccept(engine));
  answer = 1;
  EXPECT_TRUE(NotifyFaxAccept(engine));
  platform::DestroyWindow(engine.Fax->Window);
  // A window that is gone (or does not answer in time) does not refuse.
  EXPECT_TRUE(NotifyFaxAccept(engine));
}

}  // namespace
}  // namespace qp::comm
