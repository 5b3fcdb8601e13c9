// The modem engine against a scripted port: command strings, commands with
// OK, ERROR and time-out, answering and dialing with every response, the
// connect speed (read across reads, at most ten digits), the tags, rings,
// cancelling and stopping without leaving a trigger behind.
#include "comm/modem/ModemEngine.h"

#include <gtest/gtest.h>

#include "comm/core/ErrorCodes.h"
#include "platform/WindowMessages.h"
#include "tests/comm/modem/GenericModem.h"
#include "tests/comm/modem/ScriptedPort.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using Events = std::vector<std::pair<std::uint32_t, std::int32_t>>;

// The generic modem with DialCancel set to a bare CR, two error-correction tags and one
// compression tag, the tags a CONNECT line is matched against.
ModemDbRecord genericModem() {
  ModemDbRecord r;
  test::FillGenericModem(r);
  r.DialCancel = "^M";
  r.ErrorTagCount = 2;
  r.ErrorTags = {"ARQ", "LAPM", "", "", ""};
  r.CompressTagCount = 1;
  r.CompressTags = {"V42BIS", "", "", "", ""};
  return r;
}

// SetUp builds the engine on the scripted port, records each message and argument its handler
// receives, and starts it. engine_ is declared after port_, so it is destroyed first.
class ModemEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ModemEngineCreate(port_, genericModem(), engine_), ecOK);
    ASSERT_EQ(ModemEngineAddHandler(*engine_, [this](std::uint32_t m, std::int32_t a, TModemEngine&) {
                events_.emplace_back(m, a);
              }),
              ecOK);
    ASSERT_EQ(ModemEngineStart(*engine_), ecOK);
  }
  // The answer command's "^M" goes out as a CR. Clearing what was sent leaves later checks with
  // only what follows.
  void answer() {
    ASSERT_EQ(ModemEngineAnswer(*engine_), ecOK);
    EXPECT_EQ(port_.sent, "ATA\r");
    port_.sent.clear();
  }

  qp::test::TempMachineRoot root_;
  test::ScriptedPort port_;
  std::unique_ptr<TModemEngine> engine_;
  Events events_;
};

// "^" with a letter or sign sends that control character, such as "^[" for ESC and "^@" for NUL.
// "~" sends a pause of the tilde delay, 9 here. A character delay adds a pause between characters
// but not after the last one.
TEST(ModemStringTest, ControlCharactersPausesAndCharacterDelay) {
  struct Case {
    std::string text;
    std::uint32_t charDelay;
    std::string sent;
  } cases[] = {
      {"ATZ^M", 0, "ATZ\r"},
      {"+++~~~ATH0^M", 0, "+++<w9><w9><w9>ATH0\r"},
      {"at^m^j", 0, "at\r\n"},
      {"^[^@x", 0, std::string("\x1b") + '\0' + "x"},
      {"^1^", 0, "^1^"},  // no control character for "1"; a "^" at the end is sent
      {"AT^M", 2, "A<w2>T<w2>\r"},
  };
  for (const auto& c : cases) {
    test::ScriptedPort port;
    EXPECT_EQ(SendModemString(port, c.text, 9, c.charDelay), ecOK);
    EXPECT_EQ(port.sent, c.sent) << c.text;
  }
}

TEST_F(ModemEngineTest, CommandsEndWithOkErrorOrTheirTimeOut) {
  struct Case {
    const char* reply;  // null: the time-out fires
    Events events;
  } cases[] = {
      {"ATZ\r\r\nOK\r\n", {{kModemOkMsg, 0}, {kModemCommandProcessedMsg, 1}}},
      {"\r\nok\r\n", {{kModemOkMsg, 0}, {kModemCommandProcessedMsg, 1}}},
      {"\r\nERROR\r\n", {{kModemErrorMsg, 0}, {kModemCommandProcessedMsg, 2}}},
      {nullptr, {{kModemCmdTimedOutMsg, 0}, {kModemCommandProcessedMsg, 3}}},
  };
  for (const auto& c : cases) {
    events_.clear();
    port_.sent.clear();
    // commands[mcInit] holds the generic "ATZ^M".
    ASSERT_EQ(ModemEngineSendCommand(*engine_, engine_->commands[mcInit]), ecOK);
    EXPECT_EQ(port_.sent, "ATZ\r");
    // The command's time-out is armed for 182.
    EXPECT_EQ(port_.runningTimer(), 182);
    // A second command is refused while the first is waiting.
    EXPECT_EQ(ModemEngineSendCommand(*engine_, "AT^M"), ecModemBusy);
    if (c.reply)
      port_.feed(c.reply);
    else
      ASSERT_TRUE(port_.fireTimer());
    // The processed message carries 1 for OK, 2 for ERROR and 3 for a time-out. The echoed "ATZ"
    // line and a lower-case "ok" change nothing.
    EXPECT_EQ(events_, c.events) << (c.reply ? c.reply : "time-out");
    EXPECT_EQ(engine_->state, msIdle);
    // Every ending removes every trigger.
    EXPECT_EQ(port_.triggerCount(), 0u);
  }
}

// A connect line read whole or split at any place between two reads gives
// the same events: connect, the speed, error correction, then connected at
// once since compression came too.
TEST_F(ModemEngineTest, ConnectLineSplitAnywhereGivesTheSameEvents) {
  const std::string line = "\r\nCONNECT 28800/ARQ/V42BIS\r\n";
  const Events expected = {{kModemConnectMsg, 0},       {kModemLineSpeedMsg, 28800},
                           {kModemErrCorrectionMsg, 0}, {kModemDataCompressionMsg, 0},
                           {kModemConnectedMsg, 0}};
  // Splits run from 0 to the line's full length, so both ends feed the whole line in one read and
  // an empty read.
  for (size_t split = 0; split <= line.size(); ++split) {
    events_.clear();
    port_.input.clear();
    // The baud is reset each round. A reported speed of 28800 then shows up as the port's new
    // rate.
    port_.baud = 19200;
    answer();
    port_.feed(line.substr(0, split));
    port_.feed(line.substr(split));
    EXPECT_EQ(events_, expected) << "split at " << split;
    EXPECT_EQ(ModemEngineConnectSpeed(*engine_), 28800);
    EXPECT_EQ(port_.baud, 28800);
    EXPECT_EQ(engine_->state, msIdle);
    EXPECT_EQ(port_.triggerCount(), 0u) << "split at " << split;
  }
}

TEST_F(ModemEngineTest, SpeedDigitsAndTheirTimeOuts) {
  struct Case {
    std::string line;
    bool lockDTE;
    int timersToFire;  // after the line: speed, then tag wait
    Events events;
    std::int32_t speed;
    std::int32_t baud;
  } cases[] = {
      // No digits within the speed wait: 300, then connected after the tag wait.
      {"CONNECT\r\n", false, 2,
       {{kModemConnectMsg, 0}, {kModemLineSpeedMsg, 300}, {kModemConnectedMsg, 0}}, 300, 300},
      {"CONNECT 14400/ARQ\r\n", true, 1,
       {{kModemConnectMsg, 0}, {kModemLineSpeedMsg, 14400}, {kModemErrCorrectionMsg, 0},
        {kModemConnectedMsg, 0}}, 14400, 19200},
      {"CONNECT 2147483647\r", false, 1,
       {{kModemConnectMsg, 0}, {kModemLineSpeedMsg, 2147483647}, {kModemConnectedMsg, 0}},
       2147483647, 2147483647},
      // Eleven or thirteen digits, or more than 32 bits: no speed is taken.
      {"CONNECT 2147483648\r", false, 1, {{kModemConnectMsg, 0}, {kModemConnectedMsg, 0}}, 0, 19200},
      {"CONNECT 12345678901\r", false, 1, {{kModemConnectMsg, 0}, {kModemConnectedMsg, 0}}, 0, 19200},
      {"CONNECT 1234567890123\r", false, 1, {{kModemConnectMsg, 0}, {kModemConnectedMsg, 0}}, 0, 19200},
      // Digits that stop coming: the speed wait ends the number with 300, unreported.
      {"CONNECT 96", false, 2, {{kModemConnectMsg, 0}, {kModemConnectedMsg, 0}}, 300, 300},
  };
  for (const auto& c : cases) {
    events_.clear();
    port_.input.clear();
    port_.baud = 19200;
    // With lockDTE set, the port keeps 19200 whatever speed the line reports.
    engine_->lockDTE = c.lockDTE;
    answer();
    port_.feed(c.line);
    // A case without the end of a line needs a second firing: the speed wait ends the number, then
    // the tag wait ends the connection.
    for (int i = 0; i < c.timersToFire; ++i) EXPECT_TRUE(port_.fireTimer()) << c.line;
    EXPECT_EQ(events_, c.events) << c.line;
    EXPECT_EQ(ModemEngineConnectSpeed(*engine_), c.speed) << c.line;
    EXPECT_EQ(port_.baud, c.baud) << c.line;
    EXPECT_EQ(engine_->state, msIdle) << c.line;
    EXPECT_EQ(port_.triggerCount(), 0u) << c.line;
  }
  // This is the last case's line, cut off before its end.
  EXPECT_EQ(ModemEngineLastLine(*engine_), "CONNECT 96");
}

TEST_F(ModemEngineTest, CallsThatFailReportConnectFailedFirst) {
  struct Case {
    const char* line;
    std::uint32_t cause;
    std::string sentAfter;  // BUSY tells the modem with DialCancel
  } cases[] = {
      {"\r\nBUSY\r\n", kModemBusyMsg, "<w4>\r<w2>"},
      {"\r\nVOICE\r\n", kModemVoiceMsg, ""},
      {"\r\nNO CARRIER\r\n", kModemNoCarrierMsg, ""},
      {"\r\nno dialtone\r\n", kModemNoDialToneMsg, ""},
      {"\r\nERROR\r\n", kModemErrorMsg, ""},
  };
  for (const auto& c : cases) {
    events_.clear();
    port_.input.clear();
    port_.sent.clear();
    // The dial command and the number are sent, followed by a CR.
    ASSERT_EQ(ModemEngineDial(*engine_, "5551234"), ecOK);
    EXPECT_EQ(port_.sent, "ATDT5551234\r");
    port_.sent.clear();
    port_.feed(c.line);
    // Every failure reports ConnectFailed first and then its cause. "no dialtone" matches even
    // though it is in lower case.
    EXPECT_EQ(events_, (Events{{kModemConnectFailedMsg, 0}, {c.cause, 0}})) << c.line;
    // Only BUSY sends anything afterwards: the DialCancel CR, with pauses around it.
    EXPECT_EQ(port_.sent, c.sentAfter) << c.line;
    EXPECT_EQ(engine_->state, msIdle);
    EXPECT_EQ(port_.triggerCount(), 0u) << c.line;
  }
}

TEST_F(ModemEngineTest, AnswerCountsDownAndTimesOut) {
  engine_->timing.AnswerTimeout = 3;
  answer();
  // With AnswerTimeout 3, the timer is armed for 18 and counts down once each time it fires.
  EXPECT_EQ(port_.runningTimer(), 18);
  ASSERT_TRUE(port_.fireTimer());
  ASSERT_TRUE(port_.fireTimer());
  EXPECT_EQ(events_, (Events{{kModemAnswerCountMsg, 2}, {kModemAnswerCountMsg, 1}}));
  ASSERT_TRUE(port_.fireTimer());
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[2], std::make_pair(kModemConnectFailedMsg, 0));
  EXPECT_EQ(events_[3], std::make_pair(kModemAnswerTimedOutMsg, 0));
  // The third firing ends the answer and sends the cancel string, with its pauses.
  EXPECT_EQ(port_.sent, "<w4>\r<w2>");
  EXPECT_EQ(port_.triggerCount(), 0u);

  engine_->timing.DialTimeout = 1;
  events_.clear();
  ASSERT_EQ(ModemEngineDial(*engine_, "1"), ecOK);
  ASSERT_TRUE(port_.fireTimer());
  // A DialTimeout of 1 ends the dial on the first firing.
  EXPECT_EQ(events_, (Events{{kModemConnectFailedMsg, 0}, {kModemDialTimedOutMsg, 0}}));
}

TEST_F(ModemEngineTest, CancelEndsADialAndNothingElse) {
  // Cancel is refused unless a dial is under way.
  EXPECT_EQ(ModemEngineCancel(*engine_), ecModemNotDialing);
  ASSERT_EQ(ModemEngineDial(*engine_, "5551234"), ecOK);
  port_.sent.clear();
  EXPECT_EQ(ModemEngineCancel(*engine_), ecOK);
  // A cancel sends the CR and a pause, reports no event and leaves the engine idle.
  EXPECT_EQ(port_.sent, "\r<w2>");
  EXPECT_EQ(engine_->state, msIdle);
  EXPECT_EQ(port_.triggerCount(), 0u);
  EXPECT_TRUE(events_.empty());
  port_.feed("CONNECT 9600\r\n");  // too late: the engine is idle
  EXPECT_TRUE(events_.empty());
}

TEST_F(ModemEngineTest, RingsInOneCallAreCountedThenAnswered) {
  ASSERT_EQ(ModemEngineWaitRings(*engine_, 2), ecOK);
  port_.feed("\r\nRING\r\n");
  // A ring arms the ring-wait timer for 182.
  EXPECT_EQ(port_.runningTimer(), 182);
  // The timer firing resets the count, so two more rings are needed before the modem answers.
  ASSERT_TRUE(port_.fireTimer());  // the call ended between the rings
  port_.feed("\r\nRING\r\n");
  EXPECT_TRUE(port_.sent.empty());
  port_.feed("\r\nring\r\n");
  EXPECT_EQ(events_, (Events{{kModemRingMsg, 0}, {kModemRingMsg, 0}, {kModemRingMsg, 0}}));
  EXPECT_EQ(port_.sent, "ATA\r");
  EXPECT_EQ(engine_->state, msAnswering);
  // Answering removes the RING trigger and arms CONNECT.
  EXPECT_FALSE(port_.armed("RING"));
  EXPECT_TRUE(port_.armed("CONNECT"));
}

TEST_F(ModemEngineTest, StopRemovesEveryTriggerInAnyState) {
  answer();
  port_.feed("CONNECT 14400\r\n");
  ASSERT_EQ(engine_->state, msWaitTags);
  ASSERT_GT(port_.triggerCount(), 0u);
  EXPECT_EQ(ModemEngineStop(*engine_), ecOK);
  EXPECT_EQ(port_.triggerCount(), 0u);
  // Stop also removes the engine's handler from the port.
  EXPECT_FALSE(port_.handler);

  ASSERT_EQ(ModemEngineStart(*engine_), ecOK);
  ASSERT_EQ(ModemEngineWaitRings(*engine_, 1), ecOK);
  EXPECT_EQ(ModemEngineStop(*engine_), ecOK);
  EXPECT_EQ(port_.triggerCount(), 0u);
}

TEST_F(ModemEngineTest, OperationsCheckTheEngineState) {
  EXPECT_EQ(ModemEngineStart(*engine_), ecModemBusy);
  answer();
  EXPECT_EQ(ModemEngineAnswer(*engine_), ecModemBusy);
  EXPECT_EQ(ModemEngineDial(*engine_, "1"), ecModemBusy);
  EXPECT_EQ(ModemEngineWaitRings(*engine_, 1), ecModemBusy);
  ASSERT_EQ(ModemEngineStop(*engine_), ecOK);
  EXPECT_EQ(ModemEngineAnswer(*engine_), ecModemNotStarted);
  EXPECT_EQ(ModemEngineSendCommand(*engine_, "AT"), ecModemNotStarted);
  ASSERT_EQ(ModemEngineStart(*engine_), ecOK);
  // A ring count of 0 is refused.
  EXPECT_EQ(ModemEngineWaitRings(*engine_, 0), ecBadArgument);

  // A trigger the port refuses undoes what the call had armed.
  engine_->responses[mrError].text = std::string(22, 'E');
  EXPECT_EQ(ModemEngineAnswer(*engine_), ecTriggerTooLong);
  EXPECT_EQ(port_.triggerCount(), 0u);
  EXPECT_EQ(engine_->state, msIdle);
}

TEST_F(ModemEngineTest, AWindowHandlerReceivesTheMessagesToo) {
  namespace pf = qp::platform;
  Events received;
  ASSERT_TRUE(pf::RegisterClass("qpModemEngineTest", pf::DefWindowProc));
  const pf::HWND window = pf::CreateWindow(
      "qpModemEngineTest", "", [&](pf::HWND, pf::UINT m, pf::WPARAM w, pf::LPARAM) -> pf::LRESULT {
        // Only messages in the modem's range are kept, with the argument taken from WPARAM.
        if (m >= kModemOkMsg && m <= kModemCommandProcessedMsg)
          received.emplace_back(m, static_cast<std::int32_t>(w));
        return 0;
      });
  ASSERT_NE(window, 0u);
  ASSERT_EQ(ModemEngineAddHandler(*engine_, window), ecOK);
  ASSERT_EQ(ModemEngineSendCommand(*engine_, "AT^M"), ecOK);
  port_.feed("\r\nOK\r\n");
  const Events expected = {{kModemOkMsg, 0}, {kModemCommandProcessedMsg, 1}};
  EXPECT_EQ(received, expected);
  // The window handler and the first handler each receive the same two events.
  EXPECT_EQ(events_, expected);
  pf::DestroyWindow(window);
  pf::UnregisterClass("qpModemEngineTest");
}

}  // namespace
}  // namespace qp::comm
