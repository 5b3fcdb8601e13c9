// Quoted-printable codec: line splitting and escapes, the faults it must not
// have (bytes after a NUL, empty lines, lines over 76 characters, long
// paragraphs), decoding rules, and round trips against Python's quopri and
// binascii over random data.
#include "mail/QuotedPrintable.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using Lines = std::vector<std::string>;

std::string joined(const Lines& lines, const std::string& eol) {
  std::string out;
  for (const std::string& l : lines) out += l + eol;
  return out;
}

// Random text lines of bytes other than CR and LF, each ending CR LF, with
// runs of blanks and empty lines among them.
std::string randomText(std::size_t lineCount, unsigned seed, bool binary) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> length(0, 200);
  std::uniform_int_distribution<int> byte(binary ? 0 : 32, binary ? 255 : 126);
  std::uniform_int_distribution<int> blank(0, 5);
  std::string data;
  for (std::size_t i = 0; i < lineCount; ++i) {
    int n = length(gen);
    for (int k = 0; k < n; ++k) {
      int c = blank(gen) == 0 ? ' ' : byte(gen);
      // Line breaks are placed below; the end-of-file character ends a
      // decoded paragraph without CR LF, so it stays out of round trips.
      if (c == '\r' || c == '\n' || c == 0x1A) c = 'x';
      data.push_back(static_cast<char>(c));
    }
    data += "\r\n";
  }
  return data;
}

struct EncodeCase {
  const char* title;
  std::string data;
  Lines lines;
};

class QPEncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(QPEncodeTest, Lines) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(QuotedPrintableEncode(c.data), c.lines);
  // The composer's form: the same lines appended as text, each ending CR LF.
  std::string text = "kept\r\n";
  AppendQuotedPrintableText(c.data, text);
  EXPECT_EQ(text, "kept\r\n" + joined(c.lines, "\r\n"));
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.title; }

INSTANTIATE_TEST_SUITE_P(
    Cases, QPEncodeTest,
    testing::Values(
        EncodeCase{"LongWithoutBlanks", std::string(100, 'a'),
                   {std::string(65, 'a') + "=", std::string(35, 'a')}},
        EncodeCase{"BreaksBeforeBlank", std::string(60, 'a') + " " + std::string(10, 'b'),
                   {std::string(60, 'a') + "=", " " + std::string(10, 'b')}},
        EncodeCase{"Equals", "a=b", {"a=3Db"}},
        EncodeCase{"Tab", "a\tb", {"a=09b"}},
        EncodeCase{"HighByte", "caf\xe9", {"caf=E9"}},
        EncodeCase{"LastByteLineFeed", "x\r\nabc\n", {"x", "abc=0A"}},
        EncodeCase{"CrLfEndsLine", "abc\r\ndef\r\n", {"abc", "def"}},
        EncodeCase{"CrLfCrLfKeepsEmptyLine", "a\r\n\r\nb", {"a", "", "b"}},
        EncodeCase{"LfLfKeepsEmptyLine", "a\n\nb", {"a", "", "b"}},
        EncodeCase{"LoneCr", "a\rb", {"a", "b"}},
        EncodeCase{"NulKeepsTheRest", std::string("a\0bc\r\nd", 7), {"a=00bc", "d"}},
        EncodeCase{"TrailingBlankSurvives", "ab  \r\nc", {"ab =20", "c"}},
        EncodeCase{"LeadingDotEscaped", ".\r\n.x\r\na.b", {"=2E", "=2Ex", "a.b"}},
        EncodeCase{"DotAfterSoftBreak", std::string(65, 'a') + ".b",
                   {std::string(65, 'a') + "=", "=2Eb"}},
        EncodeCase{"BlankJustAfterTheWindow", std::string(65, 'a') + " b",
                   {std::string(65, 'a') + "=", " b"}},
        EncodeCase{"EscapesShortenTheLine", std::string(30, '\xe9'),
                   {repeated("=E9", 25) + "=", repeated("=E9", 5)}},
        EncodeCase{"LastLineMayFill76", std::string(25, '\xe9') + "a", {repeated("=E9", 25) + "a"}},
        EncodeCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.title; });

// Escapes triple a character's width; no line may pass 76 characters.
TEST(QPEncodeTest, LinesStayWithin76Characters) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::string data = randomText(40, seed, true);
    data += std::string(300, '\xff') + "=" + std::string(200, '=');
    for (const std::string& line : QuotedPrintableEncode(data)) {
      ASSERT_LE(line.size(), 76u) << line;
      // An escape is never split by a soft break.
      std::size_t eq = line.rfind('=');
      if (eq != std::string::npos && eq + 1 < line.size()) { EXPECT_LE(eq + 3, line.size()) << line; }
    }
  }
}

// A paragraph far beyond 64 KB is encoded whole, not refused.
TEST(QPEncodeTest, LargeParagraphIsEncodedWhole) {
  std::string data(200000, 'z');
  Lines lines = QuotedPrintableEncode(data);
  EXPECT_EQ(QuotedPrintableDecode(lines), data + "\r\n");
}

TEST(QPEncodeTest, AppendsToLinesAndReadsFromStart) {
  std::stringstream stream("one\r\ntwo", std::ios::in | std::ios::out | std::ios::binary);
  stream.seekg(0, std::ios::end);
  Lines lines = {"kept"};
  TQuotedPrintable(stream, lines).Encode();
  EXPECT_EQ(lines, (Lines{"kept", "one", "two"}));
}

struct DecodeCase {
  const char* title;
  Lines lines;
  std::string data;
};

class QPDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(QPDecodeTest, Bytes) { EXPECT_EQ(QuotedPrintableDecode(GetParam().lines), GetParam().data); }

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.title; }

INSTANTIATE_TEST_SUITE_P(
    Cases, QPDecodeTest,
    testing::Values(DecodeCase{"SoftBreak", {"abc=", "def"}, "abcdef\r\n"},
                    DecodeCase{"Escape", {"x=3D"}, "x=\r\n"},
                    DecodeCase{"BadEscapeKept", {"=ZZ"}, "=ZZ\r\n"},
                    DecodeCase{"LowerCaseHex", {"=e9=0a"}, "\xe9\n\r\n"},
                    DecodeCase{"EmptyLine", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
                    DecodeCase{"EndOfFileCharacter", {"end=1A"}, "end\x1a"},
                    DecodeCase{"ShortEscapeAtEnd", {"a=4"}, "a=4\r\n"},
                    DecodeCase{"SoftBreakOnLastLine", {"tail="}, "tail"}),
    [](const auto& info) { return info.param.title; });

TEST(QPDecodeTest, WritesAtTheStreamPosition) {
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  stream << "head:";
  Lines lines = {"body"};
  TQuotedPrintable(stream, lines).Decode();
  EXPECT_EQ(stream.str(), "head:body\r\n");
}

TEST(QPRoundTripTest, TextWithCrLfComesBackUnchanged) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::string data = randomText(60, seed, seed % 2 == 0);
    EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(data)), data) << "seed " << seed;
  }
}

class QPPeerTest : public testing::TestWithParam<unsigned> {
 protected:
  test::TempDir dir;
};

// Python's quopri and binascii decode our lines to the data.
TEST_P(QPPeerTest, PeersDecodeOurLines) {
  std::string data = randomText(50, GetParam(), true);
  auto encoded = dir.path() / "enc.txt";
  auto expected = dir.path() / "data.bin";
  test::writeFile(encoded, joined(QuotedPrintableEncode(data), "\r\n"));
  test::writeFile(expected, data);
  auto rc = test::runCommand(
      "/usr/bin/python3 -c \"import quopri,binascii,sys; e=open(sys.argv[1],'rb').read(); "
      "d=open(sys.argv[2],'rb').read(); "
      "q=quopri.decodestring(e); b=binascii.a2b_qp(e); "
      "sys.exit(0 if q==d and b==d else 1)\" " +
      encoded.string() + " " + expected.string());
  EXPECT_EQ(rc.status, 0) << rc.output;
}

// Lines written by Python's quopri decode to the data.
TEST_P(QPPeerTest, OurDecoderReadsPeerLines) {
  std::string data = randomText(50, GetParam() + 100, true);
  auto source = dir.path() / "data.bin";
  test::writeFile(source, data);
  auto rc = test::runCommand(
      "/usr/bin/python3 -c \"import quopri,sys; sys.stdout.buffer.write(quopri.encodestring("
      "open(sys.argv[1],'rb').read().replace(b'\\r\\n',b'\\n')))\" " + source.string());
  ASSERT_EQ(rc.status, 0);
  Lines lines;
  std::istringstream text(rc.output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  EXPECT_EQ(QuotedPrintableDecode(lines), data);
}

INSTANTIATE_TEST_SUITE_P(Seeds, QPPeerTest, testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace qp
