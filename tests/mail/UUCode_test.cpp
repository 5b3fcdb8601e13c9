// Uuencode line codec and "begin" lines: known vectors, the blank read as
// zero, invalid characters, and round trips against sharutils uuencode /
// uudecode and Python's binascii over random binary data.
#include "mail/UUCode.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "mail/InOutError.h"
#include "tests/mail/RandomData.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using test::RandomBytes;

// A uuencoded block: 45 bytes to a line, a shorter last line, then the
// zero-length line and "end".
std::string encodeBlock(const std::string& name, const std::string& data) {
  std::string out = "begin 600 " + name + "\n";
  for (std::size_t pos = 0; pos < data.size(); pos += 45) out += UUEncodeLine(data.substr(pos, 45)) + "\n";
  return out + UUEncodeLine("") + "\nend\n";
}

TEST(UUCodeTest, KnownLines) {
  EXPECT_EQ(UUEncodeLine("Cat"), "#0V%T");
  EXPECT_EQ(UUDecodeLine("#0V%T"), "Cat");
  EXPECT_EQ(UUEncodeLine(""), "`");
  EXPECT_EQ(UUDecodeLine("`"), "");
  EXPECT_EQ(UUDecodeLine(""), "");
  std::string full = UUEncodeLine(std::string(45, 'q'));
  EXPECT_EQ(full.size(), 61u);
  EXPECT_EQ(full.front(), 'M');
  EXPECT_EQ(UUEncodeLine("A"), "!00");     // two characters for one byte
  EXPECT_EQ(UUEncodeLine("AB"), "\"04(");  // three for two
}

TEST(UUCodeTest, BlankAndBackquoteAreZero) {
  EXPECT_EQ(UUCharValue(' '), 0);
  EXPECT_EQ(UUCharValue('`'), 0);
  EXPECT_EQ(UUCharValue('!'), 1);
  EXPECT_EQ(UUCharValue('_'), 63);
  std::string zeros(3, '\0');
  EXPECT_EQ(UUDecodeLine("#````"), zeros);
  EXPECT_EQ(UUDecodeLine("#    "), zeros);
  // Trailing blanks lost in transit read as zero bits.
  EXPECT_EQ(UUDecodeLine("#"), zeros);
}

TEST(UUCodeTest, InvalidCharacterRaises) {
  for (const char* line : {"#0a%T", "#0V%\x7f", "~0V%T"}) {
    try {
      UUDecodeLine(line);
      ADD_FAILURE() << "no error for " << line;
    } catch (const EInOutError& e) {
      EXPECT_STREQ(e.what(), "Invalid Character");
    }
  }
  EXPECT_THROW(UUEncodeLine(std::string(64, 'x')), EInOutError);
}

struct BeginCase {
  const char* line;
  bool isBegin;
  const char* name;
};

TEST(UUCodeTest, BeginLines) {
  const BeginCase cases[] = {
      {"begin 644 file.txt", true, "file.txt"},
      {"BEGIN 600 x", true, "x"},
      {"begin", false, ""},
      {"beginning of text", false, ""},
      {"begin 644 \"my file.txt\"", true, "my file.txt"},
      {"begin 644 a.txt b", true, "a.txt"},
      {"begin 644 \"open", true, ""},
      {"Begin  755 tool", true, nullptr},  // the name starts at the 11th character
  };
  for (const BeginCase& c : cases) {
    EXPECT_EQ(IsUUBegin(c.line), c.isBegin) << c.line;
    if (c.isBegin && c.name != nullptr) { EXPECT_EQ(UUFileName(c.line), c.name) << c.line; }
  }
}

class UUPeerTest : public testing::TestWithParam<std::size_t> {
 protected:
  test::TempDir dir;
};

TEST_P(UUPeerTest, OurBlockDecodesWithSharutilsAndPython) {
  std::string data = RandomBytes(GetParam(), 3 + static_cast<unsigned>(GetParam()));
  auto block = dir.path() / "block.uue";
  auto out = dir.path() / "out.bin";
  test::writeFile(block, encodeBlock("x.bin", data));
  auto rc = test::runCommand("/usr/bin/uudecode -o " + out.string() + " " + block.string());
  ASSERT_EQ(rc.status, 0) << rc.output;
  EXPECT_EQ(test::readFile(out), data);

  auto python = test::runCommand(
      "/usr/bin/python3 -c \"import binascii,sys; ls=open(sys.argv[1],'rb').read().split(b'\\n')[1:-3]; "
      "sys.stdout.write(b''.join(binascii.a2b_uu(l) for l in ls).hex())\" " + block.string());
  ASSERT_EQ(python.status, 0) << python.output;
  std::string hex;
  for (unsigned char c : data) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(python.output, hex);
}

// Blocks from sharutils uuencode (which writes blanks or backquotes for
// zero, as asked) decode line by line to the data.
TEST_P(UUPeerTest, SharutilsBlockDecodes) {
  std::string data = RandomBytes(GetParam(), 11 + static_cast<unsigned>(GetParam()));
  auto in = dir.path() / "data.bin";
  test::writeFile(in, data);
  for (const char* tool : {"/usr/bin/uuencode", "/usr/bin/python3 -c \"import binascii,sys; "
                                                 "d=open(sys.argv[1],'rb').read(); print('begin 644 f'); "
                                                 "[sys.stdout.write(binascii.b2a_uu(d[i:i+45]).decode()) "
                                                 "for i in range(0,len(d),45)]; print(' '); print('end')\""}) {
    auto encoded = test::runCommand(std::string(tool) + " " + in.string() + " f");
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    std::istringstream lines(encoded.output);
    std::string line, decoded;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(IsUUBegin(line)) << line;
    while (std::getline(lines, line) && line != "end") decoded += UUDecodeLine(line);
    EXPECT_EQ(decoded, data) << tool;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UUPeerTest, testing::Values(0, 1, 2, 3, 44, 45, 46, 90, 1000));

}  // namespace
}  // namespace qp
