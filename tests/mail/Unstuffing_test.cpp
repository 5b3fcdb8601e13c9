// Unstuffing a message in transmission form: whole, and block by block from its file
// as the parser reads it, where an end line or a stuffed dot may straddle
// two blocks and the parser may go back to the start.
#include "mail/Unstuffing.h"

#include <gtest/gtest.h>

#include <iterator>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Unstuffing, TheFileStreamGivesWhatTheWholeUnstuffingGives) {
  // 64 KiB blocks: put the marks on either side of the first boundary.
  const std::string fill(64 * 1024 - 3, 'f');
  const struct {
    const char* name;
    std::string wire;
    std::string text;
  } cases[] = {
      {"stuffed dots", "a\r\n..b\r\n...c\r\n.\r\n", "a\r\n.b\r\n..c\r\n"},
      {"data after the end line", "x\r\n..\r\n.\r\nafter\r\n", "x\r\n.\r\n"},
      {"lone CR and LF are data", "a\r.\rb\n.\nc\r\n.\r\n", "a\r.\rb\n.\nc\r\n"},
      {"a dot then CR not before LF", ".\rx\r\n.\r\n", "\rx\r\n"},
      {"no end line", "no end\r\n", "no end\r\n"},
      {"end line across blocks", fill + "\r\n.\r\nlost\r\n", fill + "\r\n"},
      {"stuffed dot across blocks", fill + "\r\n..d\r\n.\r\n", fill + "\r\n.d\r\n"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnstuffRetrieved(c.wire), c.text);
    const std::string file = (dir.path() / "retrieved").string();
    test::writeFile(file, c.wire);
    TUnstuffedFileStream stream(file);
    EXPECT_EQ(stream.tellg(), std::streampos(0));
    EXPECT_EQ(ReadAll(stream), c.text);
    // The parser reads a message again from its start when it keeps it whole.
    stream.clear();
    stream.seekg(0);
    EXPECT_EQ(ReadAll(stream), c.text);
  }
}

}  // namespace
}  // namespace qp
