// The receive component against the spandsp fax peer: a multi-page fax that
// spandsp's T.30 terminal sends from a TIFF/F file through its software
// Class 1 modem is received into a QKF file, read back by the unpacker and
// compared page by page with the pages the TIFF was made from; the station
// ids each side saw, the resolution and the log codes in order are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/fax/FaxCapabilities.h"
#include "comm/fax/FaxModem.h"
#include "comm/fax/QkFax.h"
#include "comm/faxfile/FaxUnpacker.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/serial/ComPort.h"
#include "platform/WindowMessages.h"
#include "tests/comm/fax/FaxComponentFixture.h"
#include "tests/comm/fax/FaxPeerProcess.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using qp::test::FaxPeerProcess;

class ReceiveFaxTest : public qp::test::FaxComponentTest<TQkReceiveFax, FaxPeerProcess> {
 protected:
  void SetUp() override {
    QP_REQUIRE_PEER(FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
    fs::create_directories(root.path() / "com");
    fs::create_directories(dir.path() / "in");
  }

  // Makes pages with a known text each and the TIFF/F file of them.
  fs::path MakeFax(int pages, bool fine) {
    std::vector<fs::path> pbms;
    for (int i = 1; i <= pages; ++i) {
      fs::path pbm = dir.path() / ("orig-" + std::to_string(i) + ".pbm");
      EXPECT_TRUE(qp::test::MakeTextPage(pbm, "PAGE " + std::to_string(i) + " OF QUILLPOST", 1728,
                                         fine ? 800 : 400, 60 * i, 40 * i));
      pbms.push_back(pbm);
      originals.push_back(qp::test::ReadPlainPbm(pbm));
    }
    fs::path tiff = dir.path() / "send.tif";
    EXPECT_TRUE(qp::test::MakeTiffFax(pbms, fine, tiff));
    return tiff;
  }

  void StartPeer(std::vector<std::string> args) {
    // The far end rings until the component, set up after the peer, has
    // answered: the number of rings only ends a hang.
    args.insert(args.end(), {"--result", result.string(), "--frames", "--max-rings", "60"});
    peer = std::make_unique<FaxPeerProcess>(args);
    ASSERT_TRUE(peer->Ready()) << peer->Output();
    LinkPort(peer->Pty(0), 3);
  }

  void SetUpComponent() {
    PutOnPort("QUILLPOST 1");
    fax.SetDestinationDir((dir.path() / "in").string());
    events.Attach(fax);
  }

  fs::path result = dir.path() / "peer.txt";
  std::vector<qp::comm::FaxBitmap> originals;
  std::vector<std::string>& names = events.names;
};

TEST_F(ReceiveFaxTest, Class1MultiPageFaxFromSpandspIsStoredPageByPage) {
  fs::path tiff = MakeFax(3, false);
  StartPeer({"--send", tiff.string(), "--ident", "SPANDSP 42", "--ring-ms", "800", "--timeout",
             "240"});
  SetUpComponent();
  fax.SetFaxClass(TFaxClass::fcDetect);
  fax.SetOneFax(true);
  fax.StartReceive();
  EXPECT_EQ(fax.FaxClass(), TFaxClass::fcClass1);
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 200s)) << peer->Output() << qp::test::readFile(result);
  EXPECT_EQ(finishCode, 0);
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveOk}));
  EXPECT_EQ(fax.RemoteID(), "SPANDSP 42");
  EXPECT_TRUE(fax.GetFaxFile().empty());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(fs::path(names[0]).filename(), "FAX0001.QKF");

  QkfFileHeader header;
  ASSERT_EQ(ReadFaxHeader(names[0], header), 0);
  EXPECT_EQ(header.pageCount, 3);
  EXPECT_EQ(header.stationId, "SPANDSP 42");
  FaxUnpacker unpacker;
  for (int page = 1; page <= 3; ++page) {
    FaxBitmap got;
    ASSERT_EQ(unpacker.UnpackPageToBitmap(names[0], page, got), 0) << page;
    EXPECT_FALSE(unpacker.CurrentPage().fine());
    EXPECT_FALSE(unpacker.CurrentPage().wide());
    EXPECT_EQ(got.width, 1728);
    EXPECT_EQ(qp::test::BitmapDifference(got, originals[page - 1]), 0) << "page " << page;
  }
  ASSERT_TRUE(peer->WaitEnd(30s));
  auto calls = qp::test::ReadCallResults(result);
  ASSERT_EQ(calls.size(), 1u) << qp::test::readFile(result);
  EXPECT_EQ(calls[0]["status"], "0") << calls[0]["status_text"];
  EXPECT_EQ(calls[0]["pages_tx"], "3");
  // Our CSI carries the id right-aligned; spandsp shows the spaces after it.
  EXPECT_EQ(qp::comm::TrimText(calls[0]["remote_id"]), "QUILLPOST 1");
}

// Fine pages at V.17, with the page data at the line's pace and at four
// times it (57,600 bit/s on the port, the rest of the call in real time):
// the engine keeps up and stores every bit of both pages.
class ReceiveFinePagesTest : public ReceiveFaxTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiveFinePagesTest, FinePagesAtV17FourteenFourHundred) {
  fs::path tiff = MakeFax(2, true);
  StartPeer({"--send", tiff.string(), "--ring-ms", "800", "--timeout", "240", "--page-speed",
             std::to_string(GetParam())});
  SetUpComponent();
  fax.SetFaxClass(TFaxClass::fcClass1);
  fax.SetDesiredBPS(14400);
  fax.SetAnswerOnRing(2);
  fax.SetOneFax(true);
  fax.StartReceive();
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 200s))
      << peer->Output() << qp::test::readFile(result);
  EXPECT_EQ(finishCode, 0);
  EXPECT_EQ(fax.ModemBps(), 14400);
  EXPECT_TRUE(fax.ModemFine());
  ASSERT_EQ(names.size(), 1u);
  FaxUnpacker unpacker;
  for (int page = 1; page <= 2; ++page) {
    FaxBitmap got;
    ASSERT_EQ(unpacker.UnpackPageToBitmap(names[0], page, got), 0) << page;
    EXPECT_TRUE(unpacker.CurrentPage().fine());
    EXPECT_EQ(qp::test::BitmapDifference(got, originals[page - 1]), 0) << "page " << page;
  }
  ASSERT_TRUE(peer->WaitEnd(30s));
  auto calls = qp::test::ReadCallResults(result);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["bit_rate"], "14400");
  EXPECT_EQ(calls[0]["resolution"], "fine");
  // Our DIS offered V.27 ter, V.29 and V.17 (bits 11, 12 and 14) and fine
  // pages; spandsp chose V.17 at 14,400 (bit 14 alone).
  std::string frames = qp::test::readFile(result);
  EXPECT_NE(frames.find("dir=rx type=DIS bytes=ff 13 80 00 6e"), std::string::npos) << frames;
  EXPECT_NE(frames.find("dir=tx type=DCS bytes=ff 13 83 00 62"), std::string::npos) << frames;
}

INSTANTIATE_TEST_SUITE_P(PageSpeeds, ReceiveFinePagesTest, ::testing::Values(1, 4));

TEST_F(ReceiveFaxTest, EfaxOnTheOtherModemSendsATiff) {
  QP_REQUIRE_PEER(fs::exists("/usr/bin/efax"), "efax");
  fs::path tiff = MakeFax(2, false);
  StartPeer({"--modem2", "--ring-ms", "800", "--timeout", "200"});
  ASSERT_EQ(peer->Ptys().size(), 2u);
  SetUpComponent();
  fax.SetFaxClass(TFaxClass::fcClass1);
  fax.SetOneFax(true);
  fax.StartReceive();
  qp::test::ChildProcess efax({"/usr/bin/efax", "-d", peer->Pty(1), "-o1", "-l", "+49 30 7777",
                               "-x", (dir.path() / "efax.lock").string(), "-h", "", "-t", "5551234",
                               tiff.string()});
  ASSERT_TRUE(PumpUntil([this] { return finished.load(); }, 150s)) << efax.output();
  EXPECT_EQ(finishCode, 0) << efax.output();
  EXPECT_EQ(logs, (std::vector<std::int32_t>{lfaxReceiveStart, lfaxReceiveOk}));
  EXPECT_EQ(fax.RemoteID(), "+49 30 7777");
  ASSERT_EQ(names.size(), 1u);
  // efax lays the TIFF's pages out again (its own scaling and margins), so
  // the pages are checked for clean coding and their ink, not pixel by pixel.
  FaxUnpacker unpacker;
  for (int page = 1; page <= 2; ++page) {
    FaxBitmap got;
    ASSERT_EQ(unpacker.UnpackPageToBitmap(names[0], page, got), 0) << page;
    EXPECT_EQ(unpacker.BadCodes(), 0) << "page " << page;
    EXPECT_EQ(got.width, 1728);
    long black = 0;
    for (int y = 0; y < got.height; ++y)
      for (int x = 0; x < got.width; ++x) black += got.pixel(x, y);
    EXPECT_GT(black, 1000) << "page " << page;
  }
  EXPECT_EQ(efax.wait(30s) & 0xFF00, 0) << efax.output();
}

}  // namespace
}  // namespace qp::comm
