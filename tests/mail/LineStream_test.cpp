// The line reader: every byte of the data reaches a line, whatever the line
// breaks and however lines fall against the block boundaries.
#include "mail/LineStream.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qp {
namespace {

// Reads every line up to the end marker.
TStringList ReadAll(TLineStream& reader) {
  TStringList lines;
  for (;;) {
    std::string line;
    reader.ReadLine(line);
    // EndOfData turns true on the read that finds no more data. That read yields the end marker,
    // which is not a line of the data.
    if (reader.EndOfData()) {
      EXPECT_EQ(line, TLineStream::EndMarker);
      return lines;
    }
    lines.push_back(line);
    // A cap, so that a reader that never signals the end fails the test instead of looping
    // forever.
    if (lines.size() > 100000) {
      ADD_FAILURE() << "no end";
      return lines;
    }
  }
}

// blockSize is how much the reader takes from the data at a time. Small sizes make lines and line
// breaks straddle blocks.
struct LineCase {
  const char* title;
  std::string data;
  std::size_t blockSize;
  TStringList lines;
};

class LineStreamTest : public testing::TestWithParam<LineCase> {};

TEST_P(LineStreamTest, Lines) {
  const LineCase& c = GetParam();
  TLineStream reader;
  reader.SetBlockSize(c.blockSize);
  reader.LoadFromString(c.data);
  EXPECT_EQ(ReadAll(reader), c.lines);
  // The end marker repeats, and Reset reads it all again.
  EXPECT_EQ(reader.ReadLine(), TLineStream::EndMarker);
  reader.Reset();
  EXPECT_FALSE(reader.EndOfData());
  EXPECT_EQ(ReadAll(reader), c.lines);
}

// 40,000 octets are more than two default blocks of 16,384, so such a line spans three blocks.
const std::string kLong(40000, 'x');

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.title; }

// "EmptyLinesKept" traces as "a" at CR LF, "" at CR LF, "" at the lone LF, "b" at the lone CR and
// "" at the final CR LF. With a block of 4, "abc\r" fills the first block, so the reader must see
// the next block before deciding that the LF belongs to the same break.
INSTANTIATE_TEST_SUITE_P(
    Data, LineStreamTest,
    testing::Values(
        LineCase{"CrLf", "a\r\nb\r\n", 16384, {"a", "b"}},
        LineCase{"LastLineWithoutLineFeed", "a\r\nb", 16384, {"a", "b"}},
        LineCase{"OnlyLineWithoutBreak", "abc", 16384, {"abc"}},
        LineCase{"LoneLf", "a\nb\n", 16384, {"a", "b"}},
        LineCase{"LoneCr", "a\rb\rc", 16384, {"a", "b", "c"}},
        LineCase{"MixedBreaks", "a\r\nb\nc\rd", 16384, {"a", "b", "c", "d"}},
        LineCase{"EmptyLinesKept", "a\r\n\r\n\nb\r\r\n", 16384, {"a", "", "", "b", ""}},
        LineCase{"Empty", "", 16384, {}},
        LineCase{"OnlyBreak", "\r\n", 16384, {""}},
        LineCase{"LineLongerThanBlock", "s\r\n" + kLong + "\r\nt", 16384, {"s", kLong, "t"}},
        LineCase{"LongLastLine", kLong, 16384, {kLong}},
        LineCase{"LongCrLines", "s\r" + kLong + "\rt", 16384, {"s", kLong, "t"}},
        LineCase{"CrLfAcrossBlocks", "ab\r\ncd\r\nef", 3, {"ab", "cd", "ef"}},
        LineCase{"CrAtBlockEnd", "abc\r\ndef\rgh", 4, {"abc", "def", "gh"}},
        LineCase{"TinyBlocks", "one\ntwo\r\nthree\rfour", 1, {"one", "two", "three", "four"}},
        LineCase{"DataExactlyOneBlock", std::string(7, 'y') + "\n", 8, {std::string(7, 'y')}},
        LineCase{"BinaryBytes", std::string("a\0b\xFF\r\nc", 7), 16384, {std::string("a\0b\xFF", 4), "c"}}),
    [](const auto& info) { return std::string(info.param.title); });

// 5,000 lines cycle through the three kinds of break and take up several default blocks.
TEST(LineStream, ManyBlocksOfLines) {
  std::string data;
  TStringList expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back("line " + std::to_string(i));
    data += expected.back() + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
  }
  TLineStream reader;
  reader.LoadFromString(data);
  EXPECT_EQ(ReadAll(reader), expected);
}

// getline has already consumed the first line, yet LoadFromStream takes the stream from its start.
// No line has been read yet, so LineIndex is still -1.
TEST(LineStream, LoadsTheWholeStreamFromItsStart) {
  std::istringstream in("first\r\nsecond\r\n");
  std::string skipped;
  std::getline(in, skipped);
  TLineStream reader;
  reader.LoadFromStream(in);
  EXPECT_EQ(reader.Data(), "first\r\nsecond\r\n");
  EXPECT_EQ(reader.LineIndex(), -1);
  EXPECT_EQ(ReadAll(reader), (TStringList{"first", "second"}));
}

TEST(LineStream, NewReaderDefaults) {
  TLineStream reader;
  EXPECT_EQ(reader.LineIndex(), -1);
  EXPECT_EQ(reader.BlockSize(), 16384u);
  EXPECT_FALSE(reader.EndOfData());
  EXPECT_FALSE(reader.SourceExhausted());
  // The end marker is four octets of 0xFF, and data lines may hold any bytes, which is why ReadAll
  // tests EndOfData rather than comparing the line with the marker.
  EXPECT_EQ(TLineStream::EndMarker, std::string(4, '\xFF'));
}

}  // namespace
}  // namespace qp
