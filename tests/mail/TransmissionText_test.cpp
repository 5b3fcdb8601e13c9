// The transmission-form normaliser: every kind of line end and of "." line,
// fed whole and split at every position, comes out as one valid multi-line
// body whose octet count is what a client keeps of it.
#include "mail/TransmissionText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qp {
namespace {

using namespace std::string_literals;

// One normaliser case: raw input, the expected wire form (always ending in ".\r\n") and the octet
// count a client would keep.
struct NormalCase {
  const char* name;
  std::string in;
  std::string out;
  // Octets() must report this, and ClientOctets(out) must compute it.
  std::uint64_t octets;
};

class NormalizerTest : public testing::TestWithParam<NormalCase> {};

// Feeds the text as two pieces cut at offset at. A CR/LF pair, a leading dot or the end line split
// across Feed calls must still give the same output.
std::string FeedSplit(const std::string& text, std::size_t at, TTransmissionNormalizer& normalizer) {
  std::string out;
  normalizer.Feed(std::string_view(text).substr(0, at), out);
  normalizer.Feed(std::string_view(text).substr(at), out);
  // Finish completes the body with the end line, and only then is Octets() read.
  normalizer.Finish(out);
  return out;
}

TEST_P(NormalizerTest, Whole) {
  TTransmissionNormalizer normalizer;
  std::string out;
  normalizer.Feed(GetParam().in, out);
  normalizer.Finish(out);
  EXPECT_EQ(out, GetParam().out);
  EXPECT_EQ(normalizer.Octets(), GetParam().octets);
}

TEST_P(NormalizerTest, SplitAnywhere) {
  const std::string& in = GetParam().in;
  // at runs up to in.size() inclusive, so an empty first or last piece is covered. A fresh
  // normaliser per position stops state from leaking across splits.
  for (std::size_t at = 0; at <= in.size(); ++at) {
    TTransmissionNormalizer normalizer;
    EXPECT_EQ(FeedSplit(in, at, normalizer), GetParam().out) << "split at " << at;
    EXPECT_EQ(normalizer.Octets(), GetParam().octets) << "split at " << at;
  }
}

TEST_P(NormalizerTest, ByteByByte) {
  TTransmissionNormalizer normalizer;
  std::string out;
  // Single-character views cut every pair apart. Only the output is compared here.
  for (char c : GetParam().in) normalizer.Feed(std::string_view(&c, 1), out);
  normalizer.Finish(out);
  EXPECT_EQ(out, GetParam().out);
}

TEST_P(NormalizerTest, OutputIsAFixedPoint) {
  // Normalising the output again leaves it unchanged: its "..", empty lines and final end line are
  // not stuffed or extended twice.
  EXPECT_EQ(NormalizeTransmissionText(GetParam().out), GetParam().out);
}

// The octets a client keeps, counted the way a POP3 client takes the data
// in: up to the end line, one leading dot off each line.
std::uint64_t ClientOctets(const std::string& wire) {
  std::uint64_t octets = 0;
  std::size_t start = 0;
  for (;;) {
    // Text after the last CRLF is not counted, as a client waits for the line end.
    const std::size_t end = wire.find("\r\n", start);
    if (end == std::string::npos) return octets;
    std::string line = wire.substr(start, end - start);
    if (line == ".") return octets;
    // Exactly one leading dot is removed, so ".." keeps one dot.
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    // Each line costs its length plus 2 for CRLF. For "a\r\n..b\r\n\r\nc\r\n.\r\n" that is 3 + 4 +
    // 2 + 3 = 12.
    octets += line.size() + 2;
    start = end + 2;
  }
}

TEST_P(NormalizerTest, OctetsAreWhatAClientKeeps) { EXPECT_EQ(ClientOctets(GetParam().out), GetParam().octets); }

TEST_P(NormalizerTest, StreamedFromAFile) {
  std::istringstream in(GetParam().in);
  std::string out;
  bool lastSeen = false;
  // StreamNormalized reads the stream and hands each piece to the callback, flagging the last one.
  // Returning true keeps it going, and it returns the octet count.
  const std::uint64_t octets = StreamNormalized(in, [&](std::string_view piece, bool last) {
    out.append(piece);
    lastSeen = last;
    return true;
  });
  EXPECT_EQ(out, GetParam().out);
  EXPECT_TRUE(lastSeen);
  EXPECT_EQ(octets, GetParam().octets);
}

// In SmuggledReply the bare-LF "." line becomes "..", so the "+OK" and HIDDEN lines stay inside
// one body: 9 + 3 + 2 + 14 + 8 = 36 octets. A "." with more text after it is stuffed, while a
// final "." is taken as the end line.
const NormalCase kCases[] = {
    {"Empty", "", ".\r\n", 0},
    {"OnlyTheEndLine", ".\r\n", ".\r\n", 0},
    {"TransmissionFormIsKept", "a\r\n..b\r\n\r\nc\r\n.\r\n", "a\r\n..b\r\n\r\nc\r\n.\r\n", 12},
    {"NoFinalLineEnd", "a\r\nb", "a\r\nb\r\n.\r\n", 6},
    {"FinalLineEndNoEndLine", "a\r\n", "a\r\n.\r\n", 3},
    {"BareLf", "a\nb\n", "a\r\nb\r\n.\r\n", 6},
    {"BareCr", "a\rb\r", "a\r\nb\r\n.\r\n", 6},
    {"CrCrLf", "a\r\r\nb\r\n", "a\r\n\r\nb\r\n.\r\n", 8},
    {"LfCr", "a\n\rb", "a\r\n\r\nb\r\n.\r\n", 8},
    {"DotLineAfterBareLf", "a\n.\nb\r\n.\r\n", "a\r\n..\r\nb\r\n.\r\n", 9},
    {"DotDotAfterBareLf", "a\n..x\r\n", "a\r\n...x\r\n.\r\n", 8},
    {"DotLineAfterBareCr", "a\r.\r\n", "a\r\n..\r\n.\r\n", 6},
    {"InnerDotLineAfterCrLf", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n", 9},
    {"InnerDotLineFollowedByEmptyLine", "a\r\n.\r\n\r\nb\r\n.\r\n", "a\r\n..\r\n\r\nb\r\n.\r\n", 11},
    {"DotLineEndedByBareLfThenText", "a\r\n.\nb", "a\r\n..\r\nb\r\n.\r\n", 9},
    {"SmuggledReply", "visible\n.\n\n+OK 1 octets\r\nHIDDEN\r\n.\r\n",
     "visible\r\n..\r\n\r\n+OK 1 octets\r\nHIDDEN\r\n.\r\n", 36},
    {"LastDotLineWithoutLineEnd", "a\r\n.", "a\r\n.\r\n", 3},
    {"LastDotLineEndedByBareLf", "a\r\n.\n", "a\r\n.\r\n", 3},
    {"TwoEndLines", "a\r\n.\r\n.\r\n", "a\r\n..\r\n.\r\n", 6},
    {"SendersStuffingKept", ".x\r\n", ".x\r\n.\r\n", 3},
    {"NulPassesThrough", "a\0b\r\n\0\n"s, "a\0b\r\n\0\r\n.\r\n"s, 8},
    {"EmptyLinesOnly", "\n\r\r\n", "\r\n\r\n\r\n.\r\n", 6},
};

// gtest then prints a failing parameter as its case name rather than its raw bytes.
void PrintTo(const NormalCase& c, std::ostream* out) { *out << c.name; }

// Test names come from the case names, which gtest requires to be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizerTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp
