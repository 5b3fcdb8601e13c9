// The receive component against a scripted Class 1 modem whose caller
// breaks the call off: a DCN in place of DCS or after a page, a modem that
// stops answering, a carrier lost in the middle of a page.  Each call ends
// with its error, the pages that came stay in a closed QKF file that the
// unpacker reads back (the page cut short with the lines received), no page
// is made up, and the same component on the same port then takes a good
// call.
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
#include "comm/faxfile/FaxUnpacker.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/ComPort.h"
#include "tests/comm/fax/Class1Call.h"
#include "tests/comm/fax/FaxComponentFixture.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/comm/fax/ScriptedModem.h"

namespace qp::comm {
namespace {

using qp::test::Class1Call, qp::test::Class1Move, qp::test::Data, qp::test::Frame;
using qp::test::Join, qp::test::ScriptedModem, qp::test::Take;
using Moves = std::vector<Class1Move>;

const std::string kRemoteId = "REMOTE 7";

std::string PageOf(int image) { return qp::test::CodedPage(qp::test::TestPage(image)); }

// The caller up to its first page: our CSI and DIS, its TSI and DCS (V.29
// at 9,600 bit/s, normal resolution), the training check and our CFR.
Moves CallerSetUp() {
  return {Take(Class1Move::TakeFrames),
          Frame(kFcfTsi, false, qp::test::IdentityInfo(kRemoteId)),
          Frame(kFcfDcs, true, std::string("\x00\x06\xF8\x00", 4)),
          Data(qp::test::TrainingCheck()),
          Take(Class1Move::TakeFrames)};
}

// One page, the post-page frame after it and our MCF.
Moves CallerPage(int image, std::uint8_t postPage) {
  return {Data(PageOf(image)), Frame(postPage, true), Take(Class1Move::TakeFrames)};
}

Moves GoodCall(int image) {
  return Join({CallerSetUp(), CallerPage(image, kFcfEop), {Frame(kFcfDcn, true)}});
}

struct BrokenCall {
  const char* name;
  Moves moves;
  bool shortTimeouts;     // the modem goes silent: the engine waits 3 s, not 10
  std::int32_t error;     // notified, and the finish code
  std::vector<int> whole; // pages kept whole (their images)
  int cutShort;           // the image of the page kept cut short, 0 for none
  int identRetries;       // times the engine asked the silent modem again ("AT")
};

void PrintTo(const BrokenCall& c, std::ostream* os) { *os << c.name; }

using ReceiveProbe = qp::test::EngineProbe<TQkReceiveFax>;

class ReceiveClass1Test : public qp::test::FaxComponentTest<ReceiveProbe, ScriptedModem>,
                          public ::testing::WithParamInterface<BrokenCall> {
 protected:
  void SetUp() override {
    auto call = remote;
    modem = std::make_unique<ScriptedModem>(
        [call](ScriptedModem& m, const std::string& line) { return (*call)(m, line); });
    fs::create_directories(inbox);
    LinkPort(modem->SlavePath(), 7);
    PutOnPort("QUILLPOST 7");
    fax.SetDestinationDir(inbox.string());
    fax.SetFaxClass(TFaxClass::fcClass1);
    fax.SetExitOnError(true);
    events.Attach(fax);
    // Counts the times the engine came to wait for a call.
    fax.OnFaxStatus = [this](TQkCustomAbstractFax& f, bool, bool) {
      bool now = f.StatusCode() == fpsWaiting;
      if (now && !waitingNow) ++waits;
      waitingNow = now;
    };
  }

  void SetTimeouts(std::int32_t ticks) {
    fax.Engine().Modem->ReplyTimeout = ticks;
    fax.Engine().Modem->ConnectTimeout = ticks;
  }

  // Rings once the engine waits for the call.
  void Ring() {
    int wanted = ++rings;
    ASSERT_TRUE(PumpUntil([&] { return waits >= wanted; }, 30s));
    modem->Line("RING");
  }

  int Count(const std::string& command) {
    int n = 0;
    for (const std::string& c : modem->Commands()) n += c == command;
    return n;
  }

  // The file holds the whole pages and the page cut short, no more, each
  // page header chained to the next up to the file's end; the engine let
  // go of it.
  void ExpectFile(const std::string& file, const std::vector<int>& whole, int cutShort) {
    EXPECT_FALSE(qp::test::HeldOpen(file)) << file;
    QkfFileHeader header;
    ASSERT_EQ(ReadFaxHeader(file, header), 0) << file;
    std::size_t count = whole.size() + (cutShort != 0 ? 1 : 0);
    EXPECT_EQ(header.pageCount, count);
    EXPECT_EQ(header.stationId, kRemoteId);
    EXPECT_EQ(qp::test::PageChainEnd(file, count), fs::file_size(file));
    FaxUnpacker unpacker;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      FaxBitmap got;
      ASSERT_EQ(unpacker.UnpackPageToBitmap(file, static_cast<int>(i + 1), got), 0);
      EXPECT_EQ(qp::test::BitmapDifference(got, qp::test::TestPage(whole[i])), 0)
          << "page " << i + 1;
    }
    if (cutShort == 0) return;
    FaxBitmap got;
    ASSERT_EQ(unpacker.UnpackPageToBitmap(file, static_cast<int>(count), got), 0);
    FaxBitmap want = qp::test::TestPage(cutShort);
    EXPECT_GT(got.height, 0);
    EXPECT_LT(got.height, want.height);
    EXPECT_EQ(qp::test::BitmapDifference(got, qp::test::TopRows(want, got.height)), 0);
  }

  std::shared_ptr<Class1Call> remote = std::make_shared<Class1Call>();
  std::unique_ptr<ScriptedModem>& modem = peer;
  fs::path inbox = dir.path() / "in";
  std::vector<std::string>& names = events.names;
  int waits = 0, rings = 0;
  bool waitingNow = false;
};

TEST_P(ReceiveClass1Test, CallEndsWithItsErrorAndThePortTakesTheNextCall) {
  const BrokenCall& c = GetParam();
  if (c.shortTimeouts) SetTimeouts(55);
  remote->Begin(c.moves);
  fax.StartReceive();
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 90s));
  EXPECT_EQ(finishCode, c.error);
  EXPECT_EQ(errors, (std::vector<std::int32_t>{c.error}));
  EXPECT_TRUE(remote->Unexpected().empty()) << remote->Unexpected().front();
  EXPECT_EQ(Count("AT"), c.identRetries);
  EXPECT_TRUE(fax.GetFaxFile().empty());
  if (c.whole.empty() && c.cutShort == 0) {
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(fs::is_empty(inbox));
  } else {
    EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveFail}));
    ASSERT_EQ(names.size(), 1u);
    ExpectFile(names[0], c.whole, c.cutShort);
  }

  // The same component on the same port takes the next call.
  SetTimeouts(kDefaultReplyTicks);
  fax.Engine().Modem->ConnectTimeout = kDefaultConnectTicks;
  finished = false;
  // The call has ended: the next wait is a new one, even when the last
  // status shown of the ended call was a wait.
  waitingNow = false;
  logs.clear();
  names.clear();
  fax.SetOneFax(true);
  remote->Begin(GoodCall(3));
  fax.StartReceive();
  Ring();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 90s));
  EXPECT_EQ(finishCode, 0);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveOk}));
  EXPECT_TRUE(remote->Unexpected().empty()) << remote->Unexpected().front();
  ASSERT_EQ(names.size(), 1u);
  ExpectFile(names[0], {3}, 0);
}

INSTANTIATE_TEST_SUITE_P(
    BrokenCalls, ReceiveClass1Test,
    ::testing::Values(
        BrokenCall{"DcnInPlaceOfDcs",
                   {Take(Class1Move::TakeFrames),
                    Frame(kFcfTsi, false, qp::test::IdentityInfo(kRemoteId)),
                    Frame(kFcfDcn, true)},
                   false, ecCancelRequested, {}, 0, 0},
        BrokenCall{"DcnAfterTheOnlyPage",
                   Join({CallerSetUp(), {Data(PageOf(1)), Frame(kFcfDcn, true)}}),
                   false, ecCancelRequested, {1}, 0, 0},
        BrokenCall{"DcnAfterTheSecondPage",
                   Join({CallerSetUp(), CallerPage(1, kFcfMps),
                         {Data(PageOf(2)), Frame(kFcfDcn, true)}}),
                   false, ecCancelRequested, {1, 2}, 0, 0},
        // Asked three times again for the caller's frames, then given up.
        BrokenCall{"SilentAfterOurDis",
                   {Take(Class1Move::TakeFrames), Take(Class1Move::Silence)},
                   true, ecTimeout, {}, 0, 3},
        // The page after MCF never comes: the file keeps the first, and no
        // page is made up for the one that never started.
        BrokenCall{"SilentBeforeTheSecondPage",
                   Join({CallerSetUp(), CallerPage(1, kFcfMps), {Take(Class1Move::Silence)}}),
                   true, ecTimeout, {1}, 0, 0},
        // "NO CARRIER" comes as page data, and DLE ETX never.
        BrokenCall{"CarrierLostMidPage",
                   Join({CallerSetUp(), CallerPage(1, kFcfMps),
                         {{Class1Move::LoseCarrierGiving, PageOf(2)}}}),
                   true, ecTimeout, {1}, 2, 0},
        BrokenCall{"SilentAfterAPageCutShort",
                   Join({CallerSetUp(),
                         {Data(PageOf(4).substr(0, PageOf(4).size() / 2)),
                          Take(Class1Move::Silence)}}),
                   true, ecTimeout, {}, 4, 0}),
    [](const ::testing::TestParamInfo<BrokenCall>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp::comm
