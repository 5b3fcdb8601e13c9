// The receive component against scripted Class 2 and Class 2.0 modems: the
// "+F" dialogue of a call with good, bad and resent pages, a new document
// after EOM, a dropped call mid-page, a refused call, class detection, and
// the port answering the next call after a failed one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxModem.h"
#include "comm/fax/QkFax.h"
#include "comm/faxfile/FaxUnpacker.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/ComPort.h"
#include "platform/WindowMessages.h"
#include "tests/comm/fax/FaxComponentFixture.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/comm/fax/ScriptedModem.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using qp::test::ScriptedModem;

// One page as the sending fax machine delivers it, and what the modem
// reports after it.
struct ScriptPage {
  int image;           // which test page
  std::string status;  // page status value ("1" good, "2" bad)
  std::string fet;     // post-page code ("0" MPS, "1" EOM, "2" EOP)
  bool drop = false;   // the call drops in the middle of the page
};

// The "+F" dialogue of one incoming call.
class Class2Call {
 public:
  Class2Call(bool class20, std::vector<ScriptPage> pages) : class20_(class20), pages_(pages) {}

  bool operator()(ScriptedModem& m, const std::string& line) {
    std::string f = class20_ ? "+F" : "+F";
    if (line.find("AT+FCLASS=?") != std::string::npos) {
      m.Line("0,1,2,2.0");
      m.Line("OK");
      return true;
    }
    if (line == "ATA") {
      m.Line(class20_ ? "+FCO" : "+FCON");
      m.Line(std::string(class20_ ? "+FTI" : "+FTSI") + ": \"REMOTE 1\"");
      m.Line(std::string(class20_ ? "+FCS" : "+FDCS") + ": 0,3,0,2,0,0,0,0");
      m.Line("OK");
      return true;
    }
    if (line == "AT+FDR") {
      if (next_ < pages_.size()) {
        m.Line(std::string(class20_ ? "+FCS" : "+FDCS") + ": 0,3,0,2,0,0,0,0");
        m.Line("CONNECT");
      } else {
        m.Line(std::string(class20_ ? "+FHS" : "+FHNG") + ": 0");
        m.Line("OK");
      }
      return true;
    }
    if (line == "\x12" && next_ < pages_.size()) {
      const ScriptPage& p = pages_[next_++];
      std::string data = qp::test::ModemPageData(qp::test::TestPage(p.image), !class20_);
      if (p.drop) {
        m.Raw(data.substr(0, data.size() / 2) + std::string("\x10\x03", 2));
        m.Line(std::string(class20_ ? "+FHS" : "+FHNG") + ": 50");
        m.Line("OK");
        return true;
      }
      m.Raw(data);
      m.Line(std::string(class20_ ? "+FPS" : "+FPTS") + ": " + p.status);
      m.Line("+FET: " + p.fet);
      m.Line("OK");
      return true;
    }
    return false;
  }

 private:
  bool class20_;
  std::vector<ScriptPage> pages_;
  std::size_t next_ = 0;
};

class ReceiveClass2Test : public qp::test::FaxComponentTest<TQkReceiveFax, ScriptedModem> {
 protected:
  void Start(ScriptedModem::Script script, TFaxClass faxClass) {
    modem = std::make_unique<ScriptedModem>(std::move(script));
    fs::create_directories(dir.path() / "in");
    LinkPort(modem->SlavePath(), 4);
    PutOnPort("QUILLPOST 2");
    fax.SetDestinationDir((dir.path() / "in").string());
    fax.SetFaxClass(faxClass);
    events.Attach(fax);
    // Waiting counts once the engine came back to it from another status.
    fax.OnFaxStatus = [this](TQkCustomAbstractFax& f, bool, bool) {
      if (f.StatusCode() != fpsWaiting) {
        elsewhere = true;
      } else if (elsewhere) {
        waiting = true;
        elsewhere = false;
      }
    };
    fax.StartReceive();
  }

  // Rings once the engine waits for a call.
  void Ring() {
    ASSERT_TRUE(PumpUntil([this] { return waiting.load(); }, 30s));
    waiting = false;
    modem->Line("RING");
  }

  void ExpectPages(const std::string& file, std::vector<int> images) {
    QkfFileHeader header;
    ASSERT_EQ(ReadFaxHeader(file, header), 0) << file;
    EXPECT_EQ(header.pageCount, images.size());
    EXPECT_EQ(header.stationId, "REMOTE 1");
    FaxUnpacker unpacker;
    for (std::size_t i = 0; i < images.size(); ++i) {
      FaxBitmap got;
      ASSERT_EQ(unpacker.UnpackPageToBitmap(file, static_cast<int>(i + 1), got), 0);
      EXPECT_EQ(qp::test::BitmapDifference(got, qp::test::TestPage(images[i])), 0)
          << "page " << i + 1;
    }
  }

  std::unique_ptr<ScriptedModem>& modem = peer;
  std::vector<std::string>& names = events.names;
  std::atomic<bool> waiting{false}, elsewhere{true};
};

TEST_F(ReceiveClass2Test, BadPageIsDroppedAndTheResentPageTakesItsPlace) {
  Class2Call call(false, {{1, "1", "0"}, {2, "2", "0"}, {3, "1", "2"}});
  fax.SetOneFax(true);
  Start(std::ref(call), TFaxClass::fcClass2);
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveOk}));
  EXPECT_EQ(fax.RemoteID(), "REMOTE 1");
  ASSERT_EQ(names.size(), 1u);
  // The second page was reported bad: the page after it is page 2.
  ExpectPages(names[0], {1, 3});
  EXPECT_TRUE(modem->Saw("AT+FLID=\"QUILLPOST 2\""));
  EXPECT_TRUE(modem->Saw("AT+FDCC=1,3,0,2,0,0,0,0"));
}

TEST_F(ReceiveClass2Test, Class20DetectedAndItsReportsFollowed) {
  Class2Call call(true, {{1, "1", "0"}, {2, "1", "2"}});
  fax.SetOneFax(true);
  Start(std::ref(call), TFaxClass::fcDetect);
  EXPECT_EQ(fax.FaxClass(), TFaxClass::fcClass2_0);
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, 0);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveOk}));
  ASSERT_EQ(names.size(), 1u);
  ExpectPages(names[0], {1, 2});
  EXPECT_TRUE(modem->Saw("AT+FLO=2"));
  EXPECT_TRUE(modem->Saw("AT+FNR=1,1,1,0"));
  EXPECT_TRUE(modem->Saw("AT+FLI=\"QUILLPOST 2\""));
}

TEST_F(ReceiveClass2Test, EndOfMessageStartsANewFileAndCompletesTheFirst) {
  Class2Call call(false, {{1, "1", "1"}, {2, "1", "3"}, {3, "1", "2"}});
  fax.SetOneFax(true);
  Start(std::ref(call), TFaxClass::fcClass2);
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, 0);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveOk, lfaxReceiveStart,
                                             lfaxReceiveOk}));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  ExpectPages(names[0], {1});
  // A procedure-interrupt code (3) continues the document with a new page.
  ExpectPages(names[1], {2, 3});
}

TEST_F(ReceiveClass2Test, DroppedCallKeepsThePagesAndThePortTakesTheNextCall) {
  Class2Call first(false, {{1, "1", "0"}, {2, "1", "0", true}});
  Class2Call second(false, {{3, "1", "2"}});
  int calls = 0;
  Start(
      [&](ScriptedModem& m, const std::string& line) {
        if (line == "ATA") ++calls;
        return calls <= 1 ? first(m, line) : second(m, line);
      },
      TFaxClass::fcClass2);
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return logs.size() >= 2; }, 30s));
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveFail}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ecFaxSessionError);
  EXPECT_EQ(fax.HangupCode(), 50);
  ASSERT_EQ(names.size(), 1u);
  // The whole first page and the part of the second that came.
  QkfFileHeader header;
  ASSERT_EQ(ReadFaxHeader(names[0], header), 0);
  EXPECT_EQ(header.pageCount, 2);
  FaxBitmap got;
  FaxUnpacker unpacker;
  ASSERT_EQ(unpacker.UnpackPageToBitmap(names[0], 1, got), 0);
  EXPECT_EQ(qp::test::BitmapDifference(got, qp::test::TestPage(1)), 0);
  EXPECT_FALSE(finished.load());

  Ring();
  ASSERT_TRUE(PumpUntil([this] { return logs.size() >= 4; }, 30s));
  EXPECT_EQ(logs[2], lfaxReceiveStart);
  EXPECT_EQ(logs[3], lfaxReceiveOk);
  ASSERT_EQ(names.size(), 2u);
  ExpectPages(names[1], {3});
  fax.CancelReceive();
  EXPECT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, ecCancelRequested);
}

TEST_F(ReceiveClass2Test, RefusedCallIsToldToTheModemAndLogged) {
  Class2Call call(false, {{1, "1", "2"}});
  fax.SetExitOnError(true);
  fax.OnFaxAccept = [](TQkCustomAbstractFax&, bool& accept) { accept = false; };
  Start(std::ref(call), TFaxClass::fcClass2);
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, kFaxFileRejected);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveSkip}));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(modem->Saw("AT+FKS"));
  // The hang-up may reach the modem just after the component is told.
  EXPECT_TRUE(PumpUntil([this] { return modem->Saw("ATH"); }, 30s));
}

TEST_F(ReceiveClass2Test, ModemRefusingItsSetUpFailsTheStart) {
  Class2Call call(false, {});
  bool threw = false;
  try {
    Start(
        [&](ScriptedModem& m, const std::string& line) {
          if (line == "AT+FCR=1") {
            m.Line("ERROR");
            return true;
          }
          return call(m, line);
        },
        TFaxClass::fcClass2);
  } catch (const std::exception& e) {
    threw = true;
    EXPECT_STREQ(e.what(), "Error while initializing modem");
  }
  EXPECT_TRUE(threw);
  EXPECT_FALSE(fax.SessionActive());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ecFaxInitError);
}

// A modem that takes no rate above its own answers ERROR to capabilities
// asking more; the set-up asks again one rate lower, down to 9,600, and the
// modem then answers calls.
struct RateCase {
  const char* name;
  bool class20;
  std::uint16_t desired;
  char modemBest;                    // highest rate character the modem takes
  std::vector<std::string> rates;   // rate characters of the capabilities sent
  bool answers;                      // the set-up ends and a call is taken
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class ReceiveRateTest : public ReceiveClass2Test, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ReceiveRateTest, CapabilitiesARefusedRateAreAskedAgainLower) {
  const RateCase& c = GetParam();
  // The script outlives the test's body on the modem's thread: it owns
  // what it uses.
  auto call = std::make_shared<Class2Call>(c.class20, std::vector<ScriptPage>{{1, "1", "2"}});
  const std::string capabilities = c.class20 ? "AT+FCC=" : "AT+FDCC=";
  fax.SetOneFax(true);
  fax.SetDesiredBPS(c.desired);
  Start(qp::test::RefusingRatesAbove(capabilities, c.modemBest,
                                     [call](ScriptedModem& m, const std::string& line) { return (*call)(m, line); }),
        c.class20 ? TFaxClass::fcClass2_0 : TFaxClass::fcClass2);
  // The capabilities are answered once the component waits for calls.
  ASSERT_TRUE(PumpUntil([this] { return waiting.load() || !errors.empty(); }, 30s));
  const std::vector<std::string> sent = qp::test::CapabilityRates(modem->Commands(), capabilities);
  EXPECT_EQ(sent, c.rates);
  if (!c.answers) {
    EXPECT_EQ(errors, (std::vector<std::int32_t>{ecFaxBadModemResult}));
    return;
  }
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 30s));
  EXPECT_EQ(finishCode, 0);
  ASSERT_EQ(names.size(), 1u);
  ExpectPages(names[0], {1});
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ReceiveRateTest,
    ::testing::Values(RateCase{"Class2ModemOf9600AskedFor14400", false, 14400, '3', {"5", "4", "3"}, true},
                      RateCase{"Class20ModemOf12000AskedFor14400", true, 14400, '4', {"5", "4"}, true},
                      RateCase{"Class2ModemOf14400", false, 14400, '5', {"5"}, true},
                      RateCase{"Class2ModemOf9600AskedFor9600", false, 9600, '3', {"3"}, true},
                      RateCase{"Class2ModemRefusingEveryRate", false, 14400, '0' - 1, {"5", "4", "3"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp::comm
