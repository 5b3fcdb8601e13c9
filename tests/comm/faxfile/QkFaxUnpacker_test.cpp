// TQkFaxUnpacker: defaults, the names, the page facts, options passed on
// to the unpacker, and failures raised as the exceptions of their codes.
#include <gtest/gtest.h>

#include "comm/core/ErrorCodes.h"
#include "comm/core/QkExceptions.h"
#include "comm/faxfile/QkFaxUnpacker.h"
#include "tests/comm/faxfile/FaxTestSupport.h"

namespace qp::test {
namespace {

using namespace qp::comm;

// Builds a two-page QKF file before each test: page 1 is standard and wide, 2048 by 30 pixels with
// one black pixel; page 2 is fine and blank, 1728 by 10.
class QkFaxUnpackerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string file_ = (dir_.path() / "Incoming.QKF").string();

  void SetUp() override {
    QkfWriter writer;
    ASSERT_EQ(0, writer.Create(file_, "REMOTE"));
    FaxBitmap page(2048, 30);
    // 0x80 is the first bit of the line's first byte, so pixel (0, 5) is black; doubled, it lands
    // on rows 10 and 11.
    page.line(5)[0] = 0x80;
    ASSERT_EQ(0, writer.AddPage(kPageWide, encodeOurs(page)));
    ASSERT_EQ(0, writer.AddPage(kPageFine, encodeOurs(FaxBitmap(1728, 10))));
    ASSERT_EQ(0, writer.Close());
  }
};

TEST_F(QkFaxUnpackerTest, DefaultsNamesAndPageFacts) {
  TQkFaxUnpacker unpacker;
  EXPECT_TRUE(unpacker.Options == TUnpackerOptionsSet{TUnpackerOption::uoYield});
  EXPECT_EQ(TAutoScaleMode::asDoubleHeight, unpacker.AutoScaleMode);
  EXPECT_FALSE(unpacker.WhitespaceCompression);
  // A multiplier of zero is not kept: it reads back as 1.
  unpacker.SetHorizMult(0);
  EXPECT_EQ(1, unpacker.HorizMult());
  EXPECT_EQ("v2.52", unpacker.QkVersion());

  unpacker.SetInFileName(file_);
  // With no output name set, it is the input name without its extension: "Incoming.QKF" gives
  // "Incoming".
  EXPECT_EQ((dir_.path() / "Incoming").string(), unpacker.OutFileName());
  unpacker.SetOutFileName("elsewhere");
  // An output name set by hand survives a new input name that differs only in case.
  unpacker.SetInFileName((dir_.path() / "incoming.qkf").string());  // same name in other case
  EXPECT_EQ("elsewhere", unpacker.OutFileName());
  unpacker.SetInFileName(file_);

  EXPECT_EQ(2, unpacker.NumPages());
  EXPECT_FALSE(unpacker.PageFine());
  EXPECT_TRUE(unpacker.PageWide());
}

TEST_F(QkFaxUnpackerTest, StandardPageIsDoubledByDefault) {
  TQkFaxUnpacker unpacker;
  unpacker.SetInFileName(file_);
  FaxBitmap bitmap = unpacker.UnpackPageToBitmap(1);
  EXPECT_EQ(2048, bitmap.width);
  // Page 1 has no fine flag, so asDoubleHeight turns its 30 lines into 60.
  EXPECT_EQ(60, bitmap.height);
  EXPECT_TRUE(bitmap.pixel(0, 10));
  EXPECT_TRUE(bitmap.pixel(0, 11));
  int lines = 0;
  bool ended = false;
  // 216 bytes is one 1728-pixel line (1728 / 8); the call with end set marks the page's end and is
  // not counted as a line.
  unpacker.OnOutputLine = [&](const std::uint8_t*, int length, bool end) {
    if (end) ended = true; else lines += length == 216 ? 1 : 0;
  };
  unpacker.AutoScaleMode = TAutoScaleMode::asNone;
  unpacker.UnpackPage(2);
  EXPECT_EQ(10, lines);
  EXPECT_TRUE(ended);
}

TEST_F(QkFaxUnpackerTest, FailuresRaiseTheirExceptions) {
  TQkFaxUnpacker unpacker;
  unpacker.SetInFileName((dir_.path() / "missing.qkf").string());
  try {
    unpacker.NumPages();
    FAIL() << "no exception for a missing file";
  } catch (const EInOutError& e) {
    EXPECT_EQ(2, e.InOutResult());
  }
  // The text is longer than the 64-byte header, so it is refused for its content, not its size.
  writeFile(dir_.path() / "text.qkf", "not a fax file at all, but long enough to hold a header of 64 bytes.");
  unpacker.SetInFileName((dir_.path() / "text.qkf").string());
  EXPECT_THROW(unpacker.NumPages(), EFaxBadFormat);

  unpacker.SetInFileName(file_);
  try {
    // A page number past the page count is reported as a bad format, with this exact message.
    unpacker.UnpackPageToBitmap(3);
    FAIL() << "no exception for page 3 of 2";
  } catch (const EFaxBadFormat& e) {
    EXPECT_EQ(ecFaxBadFormat, e.ErrorCode());
    EXPECT_EQ("File is not an QKF file", e.message());
  }
  // The fields are plain assignments with no check; the throw comes from UnpackPage when it uses
  // them.
  unpacker.WhitespaceCompression = true;
  unpacker.WhitespaceFrom = 0;
  unpacker.WhitespaceTo = 3;
  EXPECT_THROW(unpacker.UnpackPage(1), EBadArgument);
}

}  // namespace
}  // namespace qp::test
