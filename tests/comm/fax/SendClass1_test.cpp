// The send component against a scripted Class 1 modem whose called side
// breaks the call off: a DCN in answer to our training or to a page, a
// modem that stops answering, a carrier lost while a page goes out.  Each
// call ends with its error, the failure log and the abort status, the
// engine lets go of the fax file, no page goes out after the break, and
// the same component on the same port then sends the file in a good call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxCapabilities.h"
#include "comm/fax/QkFax.h"
#include "comm/faxfile/FaxConverter.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/ComPort.h"
#include "tests/comm/fax/Class1Call.h"
#include "tests/comm/fax/FaxComponentFixture.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/comm/fax/ScriptedModem.h"

namespace qp::comm {
namespace {

using qp::test::Class1Call, qp::test::Class1Move, qp::test::Frame;
using qp::test::Join, qp::test::ScriptedModem, qp::test::Take;
using Moves = std::vector<Class1Move>;

// The called side up to our training check: its CSI and DIS (V.27 ter and
// V.29, fine pages), our TSI, DCS and training check.
Moves CalledTraining() {
  return {Frame(kFcfCsi, false, qp::test::IdentityInfo("REMOTE 8")),
          Frame(kFcfDis, true, std::string("\x00\x4E\xF8\x00", 4)),
          Take(Class1Move::TakeFrames),
          Take(Class1Move::TakeTraining)};
}

// Up to our first page: the training confirmed.
Moves CalledSetUp() { return Join({CalledTraining(), {Frame(kFcfCfr, true)}}); }

// One page of ours, our post-page frame and its MCF.
Moves CalledPage() {
  return {Take(Class1Move::TakePage), Take(Class1Move::TakeFrames), Frame(kFcfMcf, true)};
}

// Both pages of the file, and our DCN.
Moves GoodCall() {
  return Join({CalledSetUp(), CalledPage(), CalledPage(), {Take(Class1Move::TakeFrames)}});
}

struct BrokenCall {
  const char* name;
  Moves moves;
  bool shortTimeouts;  // the modem goes silent: the engine waits 3 s, not 10 or 60
  std::int32_t error;  // notified, and the finish code
  std::size_t pages;   // pages the called side got whole
};

void PrintTo(const BrokenCall& c, std::ostream* os) { *os << c.name; }

using SendProbe = qp::test::EngineProbe<TQkSendFax>;

class SendClass1Test : public qp::test::FaxComponentTest<SendProbe, ScriptedModem>,
                       public ::testing::WithParamInterface<BrokenCall> {
 protected:
  void SetUp() override {
    std::vector<FaxBitmap> pages{qp::test::TestPage(1, 60), qp::test::TestPage(2, 60)};
    FaxConverter converter;
    ASSERT_EQ(converter.WritePages(pages, qkf.string(), ""), 0);
    auto call = remote;
    modem = std::make_unique<ScriptedModem>(
        [call](ScriptedModem& m, const std::string& line) { return (*call)(m, line); });
    LinkPort(modem->SlavePath(), 8);
    PutOnPort("QUILLPOST 8");
    fax.SetFaxClass(TFaxClass::fcClass1);
    fax.SetPhoneNumber("5550008");
    fax.SetFaxFile(qkf.string());
    fax.SetDialAttempts(1);
    fax.SetExitOnError(true);
    events.Attach(fax);
  }

  void SetTimeouts(std::int32_t reply, std::int32_t data, std::int32_t connect) {
    ModemFaxData& m = *fax.Engine().Modem;
    m.ReplyTimeout = reply;
    m.DataTimeout = data;
    m.ConnectTimeout = connect;
  }

  // The pages the called side got are the file's first pages.
  void ExpectPagesTaken(std::size_t count) {
    std::vector<std::string> taken = remote->PagesTaken();
    ASSERT_EQ(taken.size(), count);
    QkfReader reader;
    ASSERT_EQ(reader.Open(qkf.string()), 0);
    for (std::size_t i = 0; i < count; ++i) {
      QkfPageHeader header;
      std::string data;
      ASSERT_EQ(reader.PageData(static_cast<int>(i + 1), header, data), 0);
      EXPECT_EQ(taken[i], data) << "page " << i + 1;
    }
  }

  std::shared_ptr<Class1Call> remote = std::make_shared<Class1Call>();
  std::unique_ptr<ScriptedModem>& modem = peer;
  fs::path qkf = dir.path() / "out.qkf";
};

TEST_P(SendClass1Test, CallEndsWithItsErrorAndThePortSendsTheNextFax) {
  const BrokenCall& c = GetParam();
  if (c.shortTimeouts) SetTimeouts(55, 55, 55);
  remote->Begin(c.moves);
  fax.StartSend();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 90s));
  EXPECT_EQ(finishCode, c.error);
  EXPECT_EQ(errors, (std::vector<std::int32_t>{c.error}));
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
  EXPECT_EQ(fax.StatusCode(), fpsAbort);
  EXPECT_TRUE(remote->Unexpected().empty()) << remote->Unexpected().front();
  ExpectPagesTaken(c.pages);
  EXPECT_FALSE(qp::test::HeldOpen(qkf));

  // The same component on the same port sends the file again.
  SetTimeouts(kDefaultReplyTicks, kDefaultDataTicks, kDefaultConnectTicks);
  finished = false;
  errors.clear();
  logs.clear();
  remote->Begin(GoodCall());
  fax.StartSend();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 90s));
  EXPECT_EQ(finishCode, 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
  EXPECT_TRUE(remote->Unexpected().empty()) << remote->Unexpected().front();
  ExpectPagesTaken(2);
  EXPECT_EQ(remote->FramesTaken(),
            (std::vector<std::uint8_t>{kFcfTsi, kFcfDcs, kFcfMps, kFcfEop, kFcfDcn}));
  EXPECT_FALSE(qp::test::HeldOpen(qkf));
}

INSTANTIATE_TEST_SUITE_P(
    BrokenCalls, SendClass1Test,
    ::testing::Values(
        BrokenCall{"DcnInPlaceOfCfr",
                   Join({CalledTraining(), {Frame(kFcfDcn, true)}}),
                   false, ecCancelRequested, 0},
        BrokenCall{"DcnInPlaceOfMcf",
                   Join({CalledSetUp(),
                         {Take(Class1Move::TakePage), Take(Class1Move::TakeFrames),
                          Frame(kFcfDcn, true)}}),
                   false, ecCancelRequested, 1},
        BrokenCall{"SilentAfterTheDial", {Take(Class1Move::Silence)}, true, ecTimeout, 0},
        BrokenCall{"SilentAfterOurTraining",
                   Join({CalledTraining(), {Take(Class1Move::Silence)}}),
                   true, ecTimeout, 0},
        // "NO CARRIER" while the page goes out, then nothing more.
        BrokenCall{"CarrierLostMidPage",
                   Join({CalledSetUp(), {Take(Class1Move::LoseCarrierTaking)}}), true,
                   ecTimeout, 0},
        // No answer to MPS, nor to the engine's second MPS.
        BrokenCall{"SilentAfterThePage",
                   Join({CalledSetUp(),
                         {Take(Class1Move::TakePage), Take(Class1Move::TakeFrames),
                          Take(Class1Move::Silence)}}),
                   true, ecTimeout, 1}),
    [](const ::testing::TestParamInfo<BrokenCall>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp::comm
