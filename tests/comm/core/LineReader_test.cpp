// Line splitting of TLineReader, including the chunk boundaries, and the
// small path and number helpers.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/core/BaseRoutines.h"
#include "comm/core/LineReader.h"

namespace qp::comm {
namespace {

// Reads every line and checks that StreamSize reports the whole text length, including for the
// empty text.
std::vector<std::string> Lines(const std::string& text) {
  TLineReader reader(std::make_unique<std::istringstream>(text));
  std::vector<std::string> out;
  std::string line;
  while (reader.ReadLine(line)) out.push_back(line);
  EXPECT_EQ(reader.StreamSize(), text.size());
  return out;
}

using V = std::vector<std::string>;

TEST(LineReader, SplitsAtEveryLineEnd) {
  // CR, LF and CRLF each end a line; a final line end adds no empty line, but an empty line
  // between two ends is kept.
  EXPECT_EQ(Lines("a\r\nb\rc"), (V{"a", "b", "c"}));
  EXPECT_EQ(Lines("a\n\nb\r\n"), (V{"a", "", "b"}));
  EXPECT_EQ(Lines("\r\n"), (V{""}));
  EXPECT_EQ(Lines(""), V{});
}

TEST(LineReader, CrLfAcrossAChunkBoundaryEndsOneLine) {
  // With 4095 bytes before it, the CR is byte 4096 and the LF byte 4097, so the pair straddles a
  // 4096-byte boundary and must still end only one line.
  std::string first(4095, 'x');
  EXPECT_EQ(Lines(first + "\r\nnext"), (V{first, "next"}));
  // A line longer than two such blocks comes back whole.
  std::string longLine(9000, 'y');
  EXPECT_EQ(Lines(longLine + "\nz"), (V{longLine, "z"}));
}

TEST(LineReader, EndOfTextMarkEndingAChunkIsDropped) {
  // \x1a is dropped only as the last byte; inside the text it stays part of the line.
  EXPECT_EQ(Lines("a\r\nb\x1a"), (V{"a", "b"}));
  EXPECT_EQ(Lines("a\x1a" "b"), (V{"a\x1a" "b"}));
}

TEST(BaseRoutines, PathsAndNumbers) {
  EXPECT_EQ(FileNameOfPathZ("/var/lib/x.qkf"), "x.qkf");
  EXPECT_EQ(FileNameOfPathZ("plain"), "plain");
  EXPECT_EQ(WithBackslashZ("/tmp"), "/tmp/");
  EXPECT_EQ(WithBackslashZ("/tmp/"), "/tmp/");
  EXPECT_EQ(WithBackslashZ(""), "");
  EXPECT_EQ(SubstringZ("abcdef", 2, 3), "cde");
  EXPECT_EQ(SubstringZ("abc", 5, 3), "");
  // SubstringZ caps its result at 255 characters whatever length is asked.
  EXPECT_EQ(SubstringZ(std::string(400, 'q'), 0, 400).size(), 255u);
  std::uint16_t value = 0;
  // ParseWordZ takes 0 to 65535 only, rejecting overflow, non-digits and the empty string.
  EXPECT_TRUE(ParseWordZ("65535", value));
  EXPECT_EQ(value, 65535);
  EXPECT_FALSE(ParseWordZ("65536", value));
  EXPECT_FALSE(ParseWordZ("12a", value));
  EXPECT_FALSE(ParseWordZ("", value));
  unsigned char bytes[] = {0x00, 0xF0, 0xFF};
  // Each byte is complemented: 0x00 to 0xFF, 0xF0 to 0x0F.
  InvertBuffer(bytes, sizeof bytes);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0x0F);
  EXPECT_EQ(bytes[2], 0x00);
  // True when the two masks share any bit: 0x6 and 0x2 share 0x2, 0x6 and 0x9 share none.
  EXPECT_TRUE(AnyFlagSet(0x6, 0x2));
  EXPECT_FALSE(AnyFlagSet(0x6, 0x9));
}

}  // namespace
}  // namespace qp::comm
