// The send component against the spandsp fax peer: QKF files with a text
// cover page and a header line on every page go to spandsp's T.30
// terminal, which writes what it received as TIFF; the pages are compared
// with the originals below the header line.  Busy lines and calls nobody
// answers are redialled as the dial settings say.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxModem.h"
#include "comm/fax/QkFax.h"
#include "comm/faxfile/FaxConverter.h"
#include "comm/serial/ComPort.h"
#include "platform/WindowMessages.h"
#include "tests/comm/fax/FaxComponentFixture.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/comm/fax/ScriptedModem.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using qp::test::FaxPeerProcess;

// Sends QKF files through the send component to a separate fax peer process on a pseudo-terminal
// and checks what arrived. Each test writes test pages into a QKF file, then starts the peer with
// its own flags. It links the component's port to the peer's first pty and starts a send, then
// pumps events until the finish event. The peer's per-call result records and the received images
// are then compared with the originals. Status events are collapsed into runs of dialing and busy
// waiting, so the redial order can be checked. One test has efax receive on the peer's second pty.
class SendFaxTest : public qp::test::FaxComponentTest<TQkSendFax, FaxPeerProcess> {
 protected:
  void SetUp() override {
    // SetUp runs before every test body, so each test here needs the peer binary.
    QP_REQUIRE_PEER(FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
    fs::create_directories(root.path() / "com");
  }

  // A QKF file of test pages.
  fs::path MakeQkf(const std::string& name, std::vector<int> images) {
    // The originals are pushed in page order, so originals[i] is the i-th page of the file just
    // made; each test calls MakeQkf once.
    std::vector<FaxBitmap> pages;
    for (int n : images) {
      pages.push_back(qp::test::TestPage(n, 300));
      originals.push_back(pages.back());
    }
    fs::path file = dir.path() / name;
    FaxConverter converter;
    EXPECT_EQ(converter.WritePages(pages, file.string(), "QUILLPOST 3"), 0);
    return file;
  }

  void StartPeer(std::vector<std::string> args) {
    // The result file and identity go on every peer's command line, so tests pass only their
    // scenario flags; "SPANDSP RX" comes back as the remote ID.
    args.insert(args.end(), {"--result", result.string(), "--ident", "SPANDSP RX"});
    peer = std::make_unique<FaxPeerProcess>(args);
    ASSERT_TRUE(peer->Ready()) << peer->Output();
    // Pty(0) is the peer's first modem; the efax test uses Pty(1) for the second.
    LinkPort(peer->Pty(0), 5);
    PutOnPort("QUILLPOST 3");
    fax.SetFaxClass(TFaxClass::fcClass1);
    events.Attach(fax);
    // The handler may run many times with the same status. A code is pushed only when it differs
    // from the last entry, so two busy lines before a connecting third attempt give dialing, busy,
    // dialing, busy, dialing.
    fax.OnFaxStatus = [this](TQkCustomAbstractFax& f, bool, bool) {
      if (f.StatusCode() == fpsBusyWait && (statuses.empty() || statuses.back() != fpsBusyWait))
        statuses.push_back(fpsBusyWait);
      else if (f.StatusCode() == fpsDialing && (statuses.empty() || statuses.back() != fpsDialing))
        statuses.push_back(fpsDialing);
    };
  }

  fs::path result = dir.path() / "peer.txt";
  fs::path received = dir.path() / "received.tif";
  std::vector<FaxBitmap> originals;
  std::vector<std::int32_t> statuses;
};

// The cover file becomes an extra first page, so two file pages reach the peer as three.
TEST_F(SendFaxTest, CoverPageAndFaxFileReachSpandspWithAHeaderLine) {
  fs::path qkf = MakeQkf("letter.qkf", {1, 2});
  fs::path cover = dir.path() / "cover.txt";
  qp::test::writeFile(cover, "To: $R\nFrom: $F\nPages: $N\n");
  StartPeer({"--receive", received.string(), "--timeout", "240"});
  fax.SetPhoneNumber("5551234");
  fax.SetFaxFile(qkf.string());
  fax.SetCoverFile(cover.string());
  fax.SetHeaderLine("$S page $P of $N");
  fax.SetHeaderTitle("QUILLPOST");
  fax.SetHeaderRecipient("Office");
  fax.SetHeaderSender("Desk");
  fax.StartSend();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 200s)) << peer->Output();
  EXPECT_EQ(finishCode, 0);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
  EXPECT_EQ(TrimText(fax.RemoteID()), "SPANDSP RX");
  ASSERT_TRUE(peer->WaitEnd(30s));
  auto calls = qp::test::ReadCallResults(result);
  ASSERT_EQ(calls.size(), 1u) << qp::test::readFile(result);
  EXPECT_EQ(calls[0]["status"], "0") << calls[0]["status_text"];
  EXPECT_EQ(calls[0]["pages_rx"], "3");
  EXPECT_EQ(calls[0]["width"], "1728");
  EXPECT_EQ(calls[0]["resolution"], "standard");
  EXPECT_EQ(TrimText(calls[0]["remote_id"]), "QUILLPOST 3");

  // Below the header line each page of the file is as it was written.
  ASSERT_EQ(qp::test::SplitTiffPages(received, dir.path()), 3);
  // TIFF page 1 is the cover; pages 2 and 3 hold file pages 1 and 2, hence originals[page - 2].
  for (int page = 2; page <= 3; ++page) {
    FaxBitmap got = qp::test::ReadPlainPbm(dir.path() / ("page-" + std::to_string(page) + ".pbm"));
    const FaxBitmap& want = originals[page - 2];
    ASSERT_GT(got.height, want.height);
    // The rows above the original's height are the header. For example, a received page of 340
    // rows against an original of 300 puts rows 0 to 39 in the header and compares rows 40 to 339.
    int header = got.height - want.height;
    FaxBitmap bottom(got.width, want.height);
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < got.width; ++x) bottom.setPixel(x, y, got.pixel(x, y + header));
    EXPECT_EQ(qp::test::BitmapDifference(bottom, want), 0) << "page " << page;
    long black = 0;
    for (int y = 0; y < header; ++y)
      for (int x = 0; x < got.width; ++x) black += got.pixel(x, y);
    // More than 100 black pixels in those rows show a header line was drawn.
    EXPECT_GT(black, 100) << "header line of page " << page;
  }
}

// The peer reports busy on its first two calls and takes up to three. With three attempts one
// second apart, the third attempt connects.
TEST_F(SendFaxTest, BusyTwiceThenTheThirdAttemptConnects) {
  fs::path qkf = MakeQkf("one.qkf", {3});
  StartPeer({"--receive", received.string(), "--busy", "2", "--calls", "3", "--timeout", "200"});
  fax.SetPhoneNumber("5551234");
  fax.SetFaxFile(qkf.string());
  fax.SetDialAttempts(3);
  fax.SetDialRetryWait(1);
  fax.SetDesiredBPS(14400);
  fax.StartSend();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 150s)) << peer->Output();
  EXPECT_EQ(finishCode, 0);
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{fpsDialing, fpsBusyWait, fpsDialing, fpsBusyWait,
                                                 fpsDialing}));
  // The third attempt reads as 2, so the attempt count starts at zero.
  EXPECT_EQ(fax.DialAttempt(), 2);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
  ASSERT_TRUE(peer->WaitEnd(30s));
  auto calls = qp::test::ReadCallResults(result);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["pages_rx"], "1");
  // The desired 14,400 must be the rate the call actually ran at.
  EXPECT_EQ(calls[0]["bit_rate"], "14400");
}

// Both calls ring unanswered. With AbortNoConnect set, the last attempt ends the send with the
// busy error rather than another code.
TEST_F(SendFaxTest, NoAnswerOnTheLastAttemptEndsWithBusyError) {
  fs::path qkf = MakeQkf("one.qkf", {3});
  StartPeer({"--receive", received.string(), "--no-answer", "2", "--calls", "2", "--timeout",
             "60"});
  fax.SetPhoneNumber("5551234");
  fax.SetFaxFile(qkf.string());
  fax.SetDialAttempts(2);
  fax.SetDialRetryWait(1);
  fax.SetAbortNoConnect(true);
  fax.StartSend();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 60s)) << peer->Output();
  EXPECT_EQ(finishCode, ecFaxBusy);
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
}

TEST_F(SendFaxTest, EfaxOnTheOtherModemReceivesTheFile) {
  QP_REQUIRE_PEER(fs::exists("/usr/bin/efax"), "efax");
  fs::path qkf = MakeQkf("two.qkf", {1, 2});
  StartPeer({"--modem2", "--timeout", "200"});
  ASSERT_EQ(peer->Ptys().size(), 2u);
  fs::create_directories(dir.path() / "efax");
  // efax sets its modem to answer on the first ring and waits for the call.
  qp::test::ChildProcess efax({"/usr/bin/efax", "-d", peer->Pty(1), "-o1", "-l", "+49 30 5550",
                               "-iS0=1", "-w", "-x", (dir.path() / "efax.lock").string(), "-r",
                               (dir.path() / "efax" / "fax").string(), "-v", "ewinchmarf"});
  fax.SetPhoneNumber("5551234");
  fax.SetFaxFile(qkf.string());
  // The call goes out once efax has set up its modem and waits for it.
  ASSERT_TRUE(qp::test::WaitForOutput(efax, "waiting for activity")) << efax.output();
  fax.StartSend();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 150s)) << efax.output();
  EXPECT_EQ(finishCode, 0) << efax.output();
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
  EXPECT_EQ(TrimText(fax.RemoteID()), "+49 30 5550");
  // Only the bits under 0xFF00 of efax's wait result are checked.
  EXPECT_EQ(efax.wait(30s) & 0xFF00, 0) << efax.output();
  // efax writes each page received as a raw fax file: fax.001, fax.002.
  for (int page = 1; page <= 2; ++page) {
    fs::path file = dir.path() / "efax" / ("fax.00" + std::to_string(page));
    ASSERT_TRUE(fs::exists(file)) << efax.output();
    fs::path pbm = dir.path() / ("efax-" + std::to_string(page) + ".pbm");
    // The path is quoted for the shell. tifftopnm is tried first and g3topbm takes a raw page if
    // it fails; pnmtoplainpnm then gives the plain PBM that ReadPlainPbm reads.
    std::string name = "'" + file.string() + "'";
    auto run = qp::test::runCommand("(tifftopnm " + name + " 2>/dev/null || g3topbm " + name +
                                    ") | pnmtoplainpnm > '" + pbm.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    FaxBitmap got = qp::test::ReadPlainPbm(pbm);
    const FaxBitmap& want = originals[page - 1];
    // These pages carry no header line, so the top rows are compared and the received page may be
    // longer than the original.
    ASSERT_GE(got.height, want.height) << run.output;
    FaxBitmap top(got.width, want.height);
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < got.width; ++x) top.setPixel(x, y, got.pixel(x, y));
    EXPECT_EQ(qp::test::BitmapDifference(top, want), 0) << "page " << page;
  }
}

}  // namespace
}  // namespace qp::comm
