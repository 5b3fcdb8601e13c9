// Base64 line codec: the character table, known vectors, the decoder's
// skipping of characters outside the alphabet, and round trips against
// coreutils base64 and Python's binascii over random binary data.
#include "mail/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mail/InOutError.h"
#include "tests/mail/RandomData.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using test::RandomBytes;

// Encodes as the composer does: 57 bytes to a line, each line ending LF.
std::string encodeLines(const std::string& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 57) out += Base64EncodeLine(data.substr(i, 57)) + "\n";
  return out;
}

struct CharCase {
  char c;
  int value;
};

TEST(Base64CharValueTest, AlphabetAndPadding) {
  const CharCase cases[] = {{'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52},
                            {'9', 61}, {'+', 62}, {'/', 63}, {'=', 255}};
  for (const CharCase& c : cases) EXPECT_EQ(Base64CharValue(c.c), c.value) << c.c;
  for (char bad : {' ', '-', '_', '\r', '\0', '*'}) {
    try {
      Base64CharValue(bad);
      ADD_FAILURE() << "no error for code " << int(bad);
    } catch (const EInOutError& e) {
      EXPECT_STREQ(e.what(), "Invalid Character");
    }
  }
}

struct LineCase {
  const char* encoded;
  std::string decoded;
};

class Base64DecodeTest : public testing::TestWithParam<LineCase> {};

TEST_P(Base64DecodeTest, Decodes) {
  EXPECT_EQ(Base64DecodeLine(GetParam().encoded), GetParam().decoded);
}

void PrintTo(const LineCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.encoded)); }

INSTANTIATE_TEST_SUITE_P(
    Lines, Base64DecodeTest,
    testing::Values(LineCase{"QUJD", "ABC"}, LineCase{"QUI=", "AB"}, LineCase{"QQ==", "A"},
                    LineCase{"", ""}, LineCase{"AAAA", std::string(3, '\0')},
                    // Characters outside the alphabet are skipped.
                    LineCase{"QU JD", "ABC"}, LineCase{"QUJD\r", "ABC"},
                    LineCase{" Q!U@J#D\t", "ABC"}, LineCase{"QUJD QUJD", "ABCABC"},
                    // Broken last groups keep the whole bytes they hold.
                    LineCase{"QUI", "AB"}, LineCase{"QQ", "A"}, LineCase{"QUJDQ", "ABC"},
                    // Nothing after the padding counts.
                    LineCase{"QQ==QUJD", "A"}));

// Groups of four may run across line breaks; the decoder carries them.
TEST(Base64DecoderTest, GroupsAcrossLines) {
  std::string data = RandomBytes(1000, 42);
  std::string encoded;
  for (std::size_t i = 0; i < data.size(); i += 57) encoded += Base64EncodeLine(data.substr(i, 57));
  for (std::size_t width : {1u, 3u, 5u, 70u, 77u}) {
    TBase64Decoder decoder;
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); i += width) decoded += decoder.DecodeLine(encoded.substr(i, width));
    decoded += decoder.Finish();
    EXPECT_EQ(decoded, data) << "width " << width;
  }
  TBase64Decoder decoder;
  EXPECT_EQ(decoder.DecodeLine("QU"), "");
  EXPECT_EQ(decoder.DecodeLine("I="), "");
  EXPECT_EQ(decoder.DecodeLine("QUJD"), "");  // after the padding nothing counts
  EXPECT_EQ(decoder.Finish(), "AB");
}

TEST(Base64EncodeTest, KnownLines) {
  EXPECT_EQ(Base64EncodeLine("A"), "QQ==");
  EXPECT_EQ(Base64EncodeLine("AB"), "QUI=");
  EXPECT_EQ(Base64EncodeLine("ABC"), "QUJD");
  EXPECT_EQ(Base64EncodeLine(""), "");
  EXPECT_EQ(Base64EncodeLine(std::string(57, 'x')).size(), 76u);
  EXPECT_EQ(Base64EncodeLine(std::string("\xff\xfe\x00", 3)), "//4A");
}

class Base64PeerTest : public testing::TestWithParam<std::size_t> {
 protected:
  test::TempDir dir;
};

// Our lines decode with coreutils base64, and its output is what Python's
// binascii writes for the same chunks.
TEST_P(Base64PeerTest, EncodedLinesDecodeWithPeers) {
  std::string data = RandomBytes(GetParam(), 7 + static_cast<unsigned>(GetParam()));
  std::string encoded = encodeLines(data);
  test::writeFile(dir.path() / "enc.txt", encoded);
  test::writeFile(dir.path() / "data.bin", data);

  auto decoded = test::runCommand("/usr/bin/base64 -d " + (dir.path() / "enc.txt").string() +
                                  " > " + (dir.path() / "coreutils.bin").string());
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_EQ(test::readFile(dir.path() / "coreutils.bin"), data);

  auto python = test::runCommand(
      "/usr/bin/python3 -c \"import binascii,sys; d=open(sys.argv[1],'rb').read(); "
      "sys.stdout.write(''.join(binascii.b2a_base64(d[i:i+57]).decode() for i in "
      "range(0, len(d), 57)))\" " +
      (dir.path() / "data.bin").string());
  ASSERT_EQ(python.status, 0) << python.output;
  EXPECT_EQ(python.output, encoded);
}

// Lines written by coreutils base64 decode line by line to the data.
TEST_P(Base64PeerTest, PeerLinesDecode) {
  std::string data = RandomBytes(GetParam(), 99 + static_cast<unsigned>(GetParam()));
  test::writeFile(dir.path() / "data.bin", data);
  auto encoded = test::runCommand("/usr/bin/base64 -w 76 " + (dir.path() / "data.bin").string());
  ASSERT_EQ(encoded.status, 0);
  std::string decoded;
  std::size_t start = 0;
  while (start < encoded.output.size()) {
    std::size_t end = encoded.output.find('\n', start);
    if (end == std::string::npos) end = encoded.output.size();
    decoded += Base64DecodeLine(std::string_view(encoded.output).substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(decoded, data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Base64PeerTest,
                         testing::Values(0, 1, 2, 3, 56, 57, 58, 114, 1000, 4099));

}  // namespace
}  // namespace qp
