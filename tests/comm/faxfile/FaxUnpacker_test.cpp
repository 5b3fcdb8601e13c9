// The unpacker's output options: double height and half width on
// standard-resolution pages, blank-line compression, scaling, the bound on
// the lines of a page, and the quit message while yielding.
#include <gtest/gtest.h>

#include "comm/core/ErrorCodes.h"
#include "comm/faxfile/FaxUnpacker.h"
#include "platform/WindowMessages.h"
#include "tests/comm/faxfile/FaxTestSupport.h"

namespace qp::test {
namespace {

using namespace qp::comm;

class FaxUnpackerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string file_ = (dir_.path() / "page.qkf").string();

  void writePages(const std::vector<std::pair<std::uint16_t, FaxBitmap>>& pages) {
    QkfWriter writer;
    ASSERT_EQ(0, writer.Create(file_, "TEST"));
    for (const auto& [flags, image] : pages) ASSERT_EQ(0, writer.AddPage(flags, encodeOurs(image)));
    ASSERT_EQ(0, writer.Close());
  }

  // The lines handed to the callback: 'B' for a line with black pixels,
  // '.' for a blank one, and '|' for the end-of-page call.
  std::string shape(FaxUnpacker& unpacker, int page = 1) {
    std::string seen;
    unpacker.SetLineCallback([&](const std::uint8_t* data, int length, bool end) {
      if (end) {
        seen += '|';
        return 0;
      }
      seen += std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; }) ? '.' : 'B';
      return 0;
    });
    EXPECT_EQ(0, unpacker.UnpackPage(file_, page));
    return seen;
  }
};

// A page of blank lines with a black line at the given rows.
FaxBitmap rows(int height, std::initializer_list<int> black) {
  FaxBitmap image(1728, height);
  for (int y : black) image.line(y)[10] = 0xFF;
  return image;
}

TEST_F(FaxUnpackerTest, DoubleHeightAndHalfWidthApplyToStandardPagesOnly) {
  writePages({{0, rows(3, {0, 2})}, {kPageFine, rows(3, {0, 2})}});
  FaxUnpacker unpacker;
  unpacker.SetUnpackOptions(ufDoubleHeight);
  EXPECT_EQ("BB..BB|", shape(unpacker, 1));
  EXPECT_EQ("B.B|", shape(unpacker, 2));

  unpacker.SetUnpackOptions(ufHalfWidth);  // clears double height
  EXPECT_FALSE(unpacker.HasUnpackOptions(ufDoubleHeight));
  FaxBitmap half;
  ASSERT_EQ(0, unpacker.UnpackPageToBitmap(file_, 1, half));
  EXPECT_EQ(864, half.width);
  EXPECT_EQ(3, half.height);
  EXPECT_EQ(0xF0, half.line(0)[5]);  // byte 10 folded into the left half of byte 5
  EXPECT_EQ(0, half.line(0)[4]);
  FaxBitmap fine;
  ASSERT_EQ(0, unpacker.UnpackPageToBitmap(file_, 2, fine));
  EXPECT_EQ(1728, fine.width);
}

TEST_F(FaxUnpackerTest, BlankLineCompression) {
  struct Case {
    const char* name;
    FaxBitmap page;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"twelve blank lines before text become two", rows(14, {0, 13}), "B..B|"},
      {"nine blank lines stay nine", rows(11, {0, 10}), "B.........B|"},
      {"ten blank lines become two", rows(12, {0, 11}), "B..B|"},
      {"a run held at the end of the page goes out the same way", rows(13, {0}), "B..|"},
  };
  for (const auto& c : cases) {
    writePages({{kPageFine, c.page}});
    FaxUnpacker unpacker;
    ASSERT_EQ(0, unpacker.SetBlankLineCompression(10, 2));
    EXPECT_EQ(c.want, shape(unpacker)) << c.name;
  }
  FaxUnpacker unpacker;
  EXPECT_EQ(ecBadArgument, unpacker.SetBlankLineCompression(2, 10));
  EXPECT_EQ(ecBadArgument, unpacker.SetBlankLineCompression(0, 1));
  EXPECT_EQ(0, unpacker.SetBlankLineCompression(0, 0));
  EXPECT_EQ(0, unpacker.SetBlankLineCompression(5, 5));
}

TEST_F(FaxUnpackerTest, ScalingTheBitmap) {
  FaxBitmap image = rows(100, {0, 50});
  writePages({{kPageFine, image}});
  FaxUnpacker unpacker;
  unpacker.SetScaling(1, 2, 3, 2);
  FaxBitmap got;
  ASSERT_EQ(0, unpacker.UnpackPageToBitmap(file_, 1, got));
  EXPECT_EQ(864, got.width);
  EXPECT_EQ(150, got.height);
  EXPECT_TRUE(got.pixel(40, 75));   // row 50 of the page
  EXPECT_FALSE(got.pixel(40, 74));
  unpacker.SetScaling(0, 0, 0, 0);  // zeros count as 1
  ASSERT_EQ(0, unpacker.UnpackPageToBitmap(file_, 1, got));
  EXPECT_TRUE(sameBitmap(image, got));
}

TEST_F(FaxUnpackerTest, LinesOfAPageAreBounded) {
  writePages({{kPageFine, rows(kMaxPageLines + 500, {0})}});
  FaxUnpacker unpacker;
  FaxBitmap got;
  ASSERT_EQ(0, unpacker.UnpackPageToBitmap(file_, 1, got));
  EXPECT_EQ(kMaxPageLines, got.height);
}

TEST_F(FaxUnpackerTest, QuitMessageWhileYieldingStops) {
  writePages({{kPageFine, rows(64, {0})}});
  FaxUnpacker unpacker;
  unpacker.SetUnpackOptions(ufYield);
  int lines = 0;
  unpacker.SetLineCallback([&](const std::uint8_t*, int, bool) { return ++lines, 0; });
  platform::PostQuitMessage(0);
  EXPECT_EQ(ecGotQuitMsg, unpacker.UnpackPage(file_, 1));
  EXPECT_EQ(16, lines);
  // Without yielding the same page decodes whole.
  platform::MSG msg;
  while (platform::PeekMessage(&msg, 0, 0, 0, platform::PM_REMOVE)) {
  }
  unpacker.ClearUnpackOptions(ufYield);
  lines = 0;
  EXPECT_EQ(0, unpacker.UnpackPage(file_, 1));
  EXPECT_EQ(65, lines);  // 64 lines and the end of page
}

TEST_F(FaxUnpackerTest, CallbackErrorStopsTheUnpacking) {
  writePages({{kPageFine, rows(40, {0})}});
  FaxUnpacker unpacker([](const std::uint8_t*, int, bool) { return ecUnpackAbort; });
  EXPECT_EQ(ecUnpackAbort, unpacker.UnpackPage(file_, 1));
}

}  // namespace
}  // namespace qp::test
