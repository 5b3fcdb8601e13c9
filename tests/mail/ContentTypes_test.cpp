// Content types by extension: the extension rule, the fallback type, letter
// case, a table file of our own, and the whole system table compared with
// what Python's mimetypes reads from it.
#include "mail/ContentTypes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

TEST(ContentTypesTest, FileExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.txt", ".txt"},     {"a.tar.gz", ".gz"},        {"readme", ""},
      {"dir.d/readme", ""},       {"c:\\dir.d\\readme", ""},  {"c:readme", ""},
      {"/tmp/x/a.PDF", ".PDF"},   {"trailing.", "."},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(FileExtension(name), ext) << name;
}

TEST(ContentTypesTest, SystemTypes) {
  EXPECT_EQ(GetContentType("readme"), "application/octet-stream");
  EXPECT_EQ(GetContentType("x.no-such-extension-here"), "application/octet-stream");
  EXPECT_EQ(GetContentType("report.txt"), "text/plain");
  EXPECT_EQ(GetContentType("REPORT.TXT"), "text/plain");
  EXPECT_EQ(GetContentType("/some/path/a.pdf"), "application/pdf");
  EXPECT_EQ(GetContentType("page.html"), "text/html");
}

TEST(ContentTypesTest, TableFileRules) {
  test::TempDir dir;
  auto path = dir.path() / "mime.types";
  test::writeFile(path,
                  "# a comment line\n"
                  "text/x-one  one ONEB   # a trailing comment two\n"
                  "\n"
                  "application/x-lone\n"
                  "text/x-again one\n");
  TMimeTypeTable table;
  ASSERT_TRUE(table.Load(path.string()));
  EXPECT_EQ(table.Lookup(".oneb"), "text/x-one");
  EXPECT_EQ(table.Lookup(".ONE"), "text/x-again");  // the later line holds
  EXPECT_EQ(table.Lookup(".two"), "");
  EXPECT_EQ(table.Lookup(".comment"), "");
  EXPECT_FALSE(TMimeTypeTable().Load((dir.path() / "absent").string()));
}

// Every extension of /etc/mime.types maps as Python's mimetypes reads it
// (without Python's own built-in table).
TEST(ContentTypesTest, AgreesWithPythonOnTheSystemTable) {
  auto rc = test::runCommand(
      "/usr/bin/python3 -c \"import mimetypes; db=mimetypes.MimeTypes(); db.types_map=({},{}); "
      "db.read('/etc/mime.types'); m=db.types_map[True]; "
      "print('\\n'.join(k+' '+v for k,v in sorted(m.items())))\"");
  ASSERT_EQ(rc.status, 0) << rc.output;
  std::istringstream lines(rc.output);
  std::string ext, type;
  int compared = 0;
  while (lines >> ext >> type) {
    if (ext.find('.', 1) != std::string::npos) continue;  // "cwl.json": not one extension
    EXPECT_EQ(GetContentType("file" + ext), type) << ext;
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace qp
