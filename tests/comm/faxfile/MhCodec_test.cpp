// The Modified Huffman coder and decoder against netpbm (pbmtog3, g3topbm)
// and libtiff (fax2tiff, tiffcp): our pages decode to the same bitmap in
// both peers, and the peers' pages decode to the same bitmap in ours.
#include <gtest/gtest.h>

#include <functional>

#include "comm/faxfile/BitOrder.h"
#include "tests/comm/faxfile/FaxTestSupport.h"

namespace qp::test {
namespace {

using comm::FaxBitmap;

struct Page {
  std::string name;
  std::function<FaxBitmap()> make;
  int resolution;  // lines per inch
};

void PrintTo(const Page& page, std::ostream* os) { *os << page.name; }

std::vector<Page> pages() {
  return {
      {"boundary_runs_1728_fine", [] { return boundaryRuns(1728); }, 196},
      {"boundary_runs_2048_standard", [] { return boundaryRuns(2048); }, 98},
      {"all_white_1728", [] { return FaxBitmap(1728, 20); }, 98},
      {"all_black_2048",
       [] {
         FaxBitmap b(2048, 20);
         b.bits.assign(b.bits.size(), '\xff');
         return b;
       },
       196},
      {"noise_1728_fine", [] { return randomNoise(1728, 300, 7); }, 196},
      {"noise_2048_standard", [] { return randomNoise(2048, 150, 8); }, 98},
      {"text_1728_fine", [] { return textPage(1728, 800, 9); }, 196},
      {"scanned_1728_standard", [] { return scannedPage(1728, 400, 10); }, 98},
  };
}

void expectSameBitmap(const FaxBitmap& want, const FaxBitmap& got, const std::string& what) {
  ASSERT_EQ(want.width, got.width) << what;
  ASSERT_EQ(want.height, got.height) << what;
  for (int y = 0; y < want.height; ++y) {
    ASSERT_EQ(0, std::memcmp(want.line(y), got.line(y), static_cast<std::size_t>(want.bytesPerLine)))
        << what << ": line " << y << " differs";
  }
}

class MhCodecPeers : public ::testing::TestWithParam<Page> {
 protected:
  TempDir dir_;
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
};

TEST_P(MhCodecPeers, OurCodingDecodesTheSameInNetpbmAndLibtiff) {
  FaxBitmap image = GetParam().make();
  std::string coded = encodeOurs(image);
  writeFile(path("ours.g3"), coded);

  // netpbm reading our bit order, and reading the reversed order plainly.
  run("g3topbm -reversebits " + path("ours.g3") + " > " + path("netpbm.pbm"));
  expectSameBitmap(image, fromPbm(readFile(path("netpbm.pbm"))), "g3topbm -reversebits");
  std::string msbFirst = coded;
  comm::ReverseBitOrder(msbFirst);
  writeFile(path("msb.g3"), msbFirst);
  run("g3topbm " + path("msb.g3") + " > " + path("netpbm2.pbm"));
  expectSameBitmap(image, fromPbm(readFile(path("netpbm2.pbm"))), "g3topbm, msb first");

  // libtiff: fax2tiff reads least significant bit first (-L).
  // It turns each EOL of the end of page into a white row of its own.
  run("fax2tiff -1 -L -X " + std::to_string(image.width) + " -R " +
      std::to_string(GetParam().resolution) + " -o " + path("libtiff.tif") + " " +
      path("ours.g3"));
  run("tifftopnm " + path("libtiff.tif") + " > " + path("libtiff.pbm"));
  FaxBitmap fromLibtiff = fromPbm(readFile(path("libtiff.pbm")));
  ASSERT_GE(fromLibtiff.height, image.height);
  ASSERT_LE(fromLibtiff.height, image.height + 8);
  EXPECT_EQ(std::string::npos,
            fromLibtiff.bits.find_first_not_of('\0', image.bits.size()));
  fromLibtiff.height = image.height;
  fromLibtiff.bits.resize(image.bits.size());
  expectSameBitmap(image, fromLibtiff, "fax2tiff");
}

TEST_P(MhCodecPeers, PeerCodingDecodesTheSameInOurs) {
  FaxBitmap image = GetParam().make();
  writeFile(path("page.pbm"), toPbm(image));

  run("pbmtog3 -nofixedwidth -reversebits " + path("page.pbm") + " > " + path("netpbm.g3"));
  comm::MhDecodeResult result;
  expectSameBitmap(image, decodeOurs(readFile(path("netpbm.g3")), &result), "from pbmtog3");
  EXPECT_EQ(0, result.badCodes);
  EXPECT_TRUE(result.endOfPage);

  // libtiff's G3 1-D coder with the least significant bit first, one strip.
  run("pnmtotiff -none -miniswhite " + path("page.pbm") + " > " + path("plain.tif"));
  run("tiffcp -c g3:1d -f lsb2msb -r 100000 " + path("plain.tif") + " " + path("g3.tif"));
  // A TIFF strip has an EOL before each row but no end of page: add one,
  // as a fax page carries it, so that the last row is closed.
  std::string strip = tiffStrip(readFile(path("g3.tif")));
  {
    comm::MhEncoder end(strip);
    end.endPage();
  }
  expectSameBitmap(image, decodeOurs(strip, &result), "from tiffcp");
  EXPECT_EQ(0, result.badCodes);
}

INSTANTIATE_TEST_SUITE_P(Pages, MhCodecPeers, ::testing::ValuesIn(pages()),
                         [](const auto& info) { return info.param.name; });

// Bits in the order they go on the line ("0" and "1"), stored least
// significant bit first, the last byte padded with zeros.
std::string LineBits(const std::string& bits) {
  std::string out((bits.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
  return out;
}

// The coder's page as stored and sent: each line is a sixteen-bit EOL (four
// fill bits, then the twelve-bit code) and its runs, and the page ends with
// one sixteen-bit EOL and seven EOL codes.
TEST(MhEncoder, LinesStartWithASixteenBitEolAndThePageEndsWithEightEols) {
  const std::string eol = "000000000001";
  const std::string filledEol = "0000" + eol;
  const std::string white1728 = "010011011" "00110101";  // make-up 1728, terminating 0
  std::vector<std::uint8_t> white(216, 0);
  std::string out;
  {
    comm::MhEncoder encoder(out);
    encoder.line(white.data(), 1728);
    encoder.line(white.data(), 1728);
    encoder.endPage();
  }
  std::string end = filledEol;
  for (int i = 0; i < 7; ++i) end += eol;
  EXPECT_EQ(out, LineBits(filledEol + white1728 + filledEol + white1728 + end));
}

TEST(MhDecoder, RecognisesEolAfterFillBits) {
  FaxBitmap image = textPage(1728, 200, 3);
  for (int fill : {0, 3, 40, 100, 200}) {
    std::string out;
    {
      comm::MhEncoder encoder(out);
      for (int y = 0; y < image.height; ++y) {
        encoder.fill(fill);
        encoder.eol();
        encoder.runs(image.line(y), image.width);
      }
      encoder.endPage();
    }
    comm::MhDecodeResult result;
    expectSameBitmap(image, decodeOurs(out, &result), "fill " + std::to_string(fill));
    EXPECT_EQ(0, result.badCodes) << fill;
  }
}

// Decodes one line of hand-made codes; the line callback sees what the
// decoder hands on.
struct CodedCase {
  const char* name;
  std::function<void(comm::MhEncoder&)> code;
  int wantLines;
  int wantBadCodes;
  bool wantEndOfPage;
};

TEST(MhDecoder, LineAndPageBoundaries) {
  std::vector<std::uint8_t> white(216, 0);
  std::vector<std::uint8_t> narrow(216, 0);
  const std::vector<CodedCase> cases = {
      {"a 1700-pixel line is dropped, not padded",
       [&](comm::MhEncoder& e) { e.eol(); e.runs(narrow.data(), 1700); e.endPage(); }, 0, 0, true},
      {"a last line that no EOL closes is dropped",
       [&](comm::MhEncoder& e) { e.eol(); e.runs(white.data(), 1728); e.eol(); e.runs(white.data(), 1728); },
       1, 0, false},
      {"two EOLs in a row do not end the page",
       [&](comm::MhEncoder& e) {
         e.eol(); e.runs(white.data(), 1728); e.eol(); e.eol(); e.runs(white.data(), 1728); e.eol();
       },
       2, 0, false},
      {"three EOLs in a row end the page",
       [&](comm::MhEncoder& e) {
         e.eol(); e.runs(white.data(), 1728); e.eol(); e.eol(); e.eol(); e.runs(white.data(), 1728); e.eol();
       },
       1, 0, true},
      {"a bad code is counted and skipped",
       [&](comm::MhEncoder& e) {
         // Eight 0 bits and a 1 are no code: the line they spoil is dropped
         // and the decoder finds its feet at the next EOL.
         e.eol(); e.runs(white.data(), 1728);
         e.put(1u << 8, 9); e.fill(20);
         e.eol(); e.runs(white.data(), 1728); e.endPage();
       },
       1, 1, true},
  };
  for (const auto& c : cases) {
    std::string out;
    {
      comm::MhEncoder encoder(out);
      c.code(encoder);
    }
    comm::MhDecodeResult result;
    FaxBitmap got = decodeOurs(out, &result);
    EXPECT_EQ(c.wantLines, result.lines) << c.name;
    EXPECT_EQ(c.wantBadCodes, result.badCodes) << c.name;
    EXPECT_EQ(c.wantEndOfPage, result.endOfPage) << c.name;
  }
}

}  // namespace
}  // namespace qp::test
