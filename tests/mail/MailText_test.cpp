// Header value routines, address splitting and writing a line list.
#include "mail/MailText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "mail/InOutError.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(MailTextTest, StripQuotes) {
  const TextCase cases[] = {{"\"abc\"", "abc"},       {"  \"\"abc\" \r", "abc"},
                            {"a\"b", "a\"b"},         {"", ""},
                            {"\t\"x y\"\t", "x y"},   {"\"\"", ""}};
  for (const TextCase& c : cases) EXPECT_EQ(StripQuotes(c.input), c.expected) << c.input;
}

TEST(MailTextTest, FirstToken) {
  const TextCase cases[] = {{"text/plain; charset=\"us-ascii\"", "text/plain"},
                            {"multipart/mixed;boundary=x", "multipart/mixed"},
                            {"image/gif name=a.gif", "image/gif"},
                            {"application/pdf", "application/pdf"},
                            {"", ""}};
  for (const TextCase& c : cases) EXPECT_EQ(FirstToken(c.input), c.expected) << c.input;
}

// Line breaks are CR LF, a lone CR or a lone LF; a break at the very end
// starts no further line, and an empty line between two breaks is kept.
TEST(MailTextTest, SplitTextLines) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {{"a\r\nb\r\n", {"a", "b"}},
               {"a\nb", {"a", "b"}},
               {"a\rb\r", {"a", "b"}},
               {"a\r\n\r\nb", {"a", "", "b"}},
               {"a\n\r\nb", {"a", "", "b"}},
               {"\n", {""}},
               {"", {}},
               {std::string("x\0y", 3), {std::string("x\0y", 3)}}};
  for (const auto& c : cases) {
    Lines lines = {"kept"};
    SplitTextLines(c.text, lines);
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

struct ParamCase {
  const char* key;
  const char* text;
  const char* value;
};

TEST(MailTextTest, GetParamValue) {
  const ParamCase cases[] = {
      {"boundary", "multipart/mixed; boundary=\"ab cd\"", "ab cd"},
      {"name", "text/plain; name=a.txt;", "a.txt"},
      {"Boundary", "multipart/mixed; BOUNDARY=xyz", "xyz"},
      {"name", "application/pdf; name=\"x.pdf\"; size=10", "x.pdf"},
      {"filename", "attachment; filename=report.doc", "report.doc"},
      // "name" inside "filename" is found first when it comes first.
      {"name", "attachment; filename=f.txt; name=n.txt", "f.txt"},
      {"boundary", "text/plain", ""},
      {"name", "x; name=\"open", "open"},
      {"name", "x; name=", ""},
  };
  for (const ParamCase& c : cases) EXPECT_EQ(GetParamValue(c.key, c.text), c.value) << c.text;
}

// File names in the RFC 2231 form, as Python's email package, Thunderbird
// and others write names that are long or not ASCII: one piece or several,
// escaped or not, in any order, with the plain form beside them or not.
TEST(MailTextTest, GetExtendedParamValue) {
  const ParamCase cases[] = {
      {"filename", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"filename", "attachment; FILENAME*=iso-8859-1'fr'caf%E9.txt", "caf\xE9.txt"},
      {"filename",
       "attachment; filename*0*=us-ascii''first%20half; filename*1*=_second.pdf",
       "first half_second.pdf"},
      {"name", "application/pdf; name*1=\"b c\"; name*0=\"a \"; name*2*=%41.pdf", "a b cA.pdf"},
      {"name", "text/plain; charset=utf-8; name*=\"utf-8''x%3By.txt\"", "x;y.txt"},
      // a piece that is missing ends the value; a second piece 0 is ignored
      {"filename", "attachment; filename*0=one; filename*2=three; filename*0=zero", "one"},
      // escapes that are not escapes stay; control characters cannot split a line
      {"filename", "attachment; filename*=utf-8''100%25%zz%0D%0Aend%09.txt", "100%%zz__end_.txt"},
      // the plain forms, and keys that merely begin like it, are not this form
      {"filename", "attachment; filename=\"plain.txt\"", ""},
      {"name", "attachment; filename*=utf-8''f.txt", ""},
      {"name", "text/plain; name*x=odd", ""},
      {"name", "text/plain; name*01=leading-zero", ""},
      {"name", "text/plain", ""},
  };
  for (const ParamCase& c : cases) EXPECT_EQ(GetExtendedParamValue(c.key, c.text), c.value) << c.text;
  // The name of a part: the RFC 2231 form first, else the plain one.
  EXPECT_EQ(GetNameParamValue("filename", "attachment; filename=\"old.txt\"; filename*=utf-8''n%C3%A9w.txt"),
            "n\xC3\xA9w.txt");
  EXPECT_EQ(GetNameParamValue("name", "text/plain; name=\"a.txt\""), "a.txt");
  // A quoted name with escaped quotes and a ";" is read whole.
  EXPECT_EQ(GetNameParamValue("filename", "attachment; filename=\"a \\\"b\\\";c.pdf\"; size=3"),
            "a \"b\";c.pdf");
  // A backslash before anything else stays, as in an unescaped Windows path.
  EXPECT_EQ(GetNameParamValue("filename", "attachment; filename=\"C:\\x\\y.txt\""), "C:\\x\\y.txt");
  // What is no parameter of that name is read as before.
  EXPECT_EQ(GetNameParamValue("name", "attachment; filename=f.txt"), "f.txt");
}

struct AddressCase {
  const char* text;
  const char* name;
  const char* address;
};

TEST(MailTextTest, ParseMailAddress) {
  const AddressCase cases[] = {
      {"John Doe <jdoe>", "John Doe", "jdoe"},
      {"jdoe (John Doe)", "John Doe", "jdoe"},
      {"\"Doe, J.\" <jdoe>", "Doe, J.", "jdoe"},
      {"jdoe>", "", "jdoe>"},
      {"<ann@example.com>", "", "ann@example.com"},
      {"plain@example.com", "", "plain@example.com"},
      {"  \"Ann\"  < ann@x >", "Ann", "ann@x"},
      // brackets inside a quoted name are part of the name
      {"\"<weird>\" <w@example.org>", "<weird>", "w@example.org"},
      {"\"a<b\" <c@example.org>", "a<b", "c@example.org"},
      {"\"John >> Smith\" <john@example.org>", "John >> Smith", "john@example.org"},
      {"\"say \\\"<hi\" <s@example.org>", "say \\\"<hi", "s@example.org"},
      {"\"no address <here>\"", "", "\"no address <here>\""},
  };
  for (const AddressCase& c : cases) {
    std::string name = "old", address = "old";
    ParseMailAddress(c.text, name, address);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
}

TEST(MailTextTest, ParseMailAddressRefusesUnclosedBracket) {
  for (const char* text : {"a <b", "a> <b"}) {
    std::string name = "keep", address = "keep";
    try {
      ParseMailAddress(text, name, address);
      ADD_FAILURE() << "no error for " << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unable to parse email address");
    }
    EXPECT_EQ(name, "keep");
    EXPECT_EQ(address, "keep");
  }
}

TEST(MailTextTest, ParseMailAddressCutsAt255) {
  std::string name, address;
  ParseMailAddress(std::string(300, 'n') + " <" + std::string(300, 'a') + ">", name, address);
  EXPECT_EQ(name, std::string(255, 'n'));
  EXPECT_EQ(address, std::string(255, 'a'));
}

TEST(MailTextTest, SaveListToFileWritesCrLfLines) {
  test::TempDir dir;
  auto file = dir.path() / "list.txt";
  test::writeFile(file, "older and longer content that must go away");
  SaveListToFile({"one", "", "three"}, file.string());
  EXPECT_EQ(test::readFile(file), "one\r\n\r\nthree\r\n");
  SaveListToFile({}, file.string());
  EXPECT_EQ(test::readFile(file), "");
  EXPECT_THROW(SaveListToFile({"x"}, (dir.path() / "missing" / "list.txt").string()), EInOutError);
}

}  // namespace
}  // namespace qp
