// Tables written by the engine open in standard xBase readers: Debian's
// python3-dbfread and dbf_dump (libdbd-xbase-perl) read every field and
// every memo byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

struct InteropRow {
  long id;
  std::string name;
  std::string body;
  const char* when;
  const char* ok;
};

// Each byte value from 0 to 255 appears once, in order, so the binary memo holds NUL and every
// control byte.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The rows cover mixed CR/LF line ends, an empty memo, a negative ID, a body over 100000 bytes,
// and a body of 0x1A bytes with a trailing NUL. The explicit length 10 (4 marks, " tail", NUL)
// keeps the NUL, which the C-string constructor would drop.
std::vector<InteropRow> rows() {
  return {{1, "plain", "Line one\r\nLine two\rthree\nfour", "20261212", "T"},
          {2, "empty memo", "", "19991231", "F"},
          {-3, "binary", allBytes() + allBytes(), "20000229", "T"},
          {40000, "long memo", std::string(100000, 'z') + "end", "20261212", "F"},
          {5, "eof marks", std::string("\x1a\x1a\x1a\x1a tail\0", 10), "20261212", "T"}};
}

// Lowercase hex with two digits per byte, as Python's bytes.hex() prints it. For example "\x1a"
// gives "1a".
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const FIELD4INFO fields[] = {{"ID", 'N', 8, 0}, {"NAME", 'C', 30, 0}, {"BODY", 'M', 10, 0},
                                 {"WHEN", 'D', 8, 0}, {"OK", 'L', 1, 0}, {nullptr, 0, 0, 0}};
    CodeHandle c = newCode();
    // No tags are given, so only the table and its memo file are written.
    DATA4* d = d4create(c.get(), path().c_str(), fields, nullptr);
    ASSERT_NE(d, nullptr);
    for (const InteropRow& r : rows()) {
      ASSERT_EQ(d4appendStart(d, 0), r4success);
      f4assignLong(d4field(d, "ID"), r.id);
      f4assign(d4field(d, "NAME"), r.name.c_str());
      // Written once, then rewritten: readers must follow the latest pointer.
      f4memoAssign(d4field(d, "BODY"), "first version");
      f4assign(d4field(d, "WHEN"), r.when);
      f4assign(d4field(d, "OK"), r.ok);
      ASSERT_EQ(d4append(d), r4success);
      // The record is already appended, so this stores a second memo and moves the record's
      // pointer to it. The flush writes the change before the next row starts.
      ASSERT_EQ(f4memoAssignN(d4field(d, "BODY"), r.body.data(), static_cast<unsigned>(r.body.size())), r4success);
      ASSERT_EQ(d4flush(d), r4success);
    }
    ASSERT_EQ(d4close(d), r4success);
  }
  std::string path() const { return (dir_.path() / "INTEROP.DBF").string(); }
  TempDir dir_;
};

TEST_F(InteropTest, DbfreadReadsEveryFieldAndMemo) {
  // Latin-1 maps each byte 0 to 255 to one character, so re-encoding gives back the stored bytes
  // exactly. An empty memo that reads as None prints as an empty hex string.
  const std::string script =
      "import dbfread\n"
      "t = dbfread.DBF('" + path() + "', encoding='latin-1', char_decode_errors='strict')\n"
      "for r in t:\n"
      "    print(r['ID'], r['NAME'], (r['BODY'] or '').encode('latin-1').hex(), r['WHEN'].strftime('%Y%m%d'), r['OK'], sep='|')\n";
  writeFile(dir_.path() / "read.py", script);
  CommandResult res = runCommand("/usr/bin/python3 " + (dir_.path() / "read.py").string());
  ASSERT_EQ(res.status, 0) << res.output;
  std::string expected;
  for (const InteropRow& r : rows()) {
    // Python prints the logical field as True or False, so "T" and "F" are mapped to those words.
    expected += std::to_string(r.id) + "|" + r.name + "|" + hex(r.body) + "|" + r.when + "|" +
                (std::string(r.ok) == "T" ? "True" : "False") + "\n";
  }
  EXPECT_EQ(res.output, expected);
}

TEST_F(InteropTest, DbfDumpReadsEveryFieldAndMemo) {
  // Multi-character separators are used because single characters such as newline occur inside the
  // bodies. The output carries raw memo bytes.
  CommandResult res = runCommand("dbf_dump --fields ID,NAME,BODY,WHEN --fs '<F>' --rs '<R>' " + path());
  ASSERT_EQ(res.status, 0) << res.output;
  std::string expected;
  for (const InteropRow& r : rows()) {
    expected += std::to_string(r.id) + "<F>" + r.name + "<F>" + r.body + "<F>" + r.when + "<R>";
  }
  // Comparing in hex makes NUL and control bytes visible when the test fails.
  EXPECT_EQ(hex(res.output), hex(expected));
  EXPECT_EQ(res.output.size(), expected.size());
}

}  // namespace
}  // namespace qp::test
