// Attachments: content type and encoding from the file name, file loading,
// copies with data, and the file-name part of names a message supplies.
#include "mail/AttList.h"

#include <gtest/gtest.h>

#include "mail/Base64.h"
#include "mail/MailErrors.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

// Holds a name given to SetFileName, with the content type and encoding it must produce.
struct FileNameCase {
  const char* name;
  const char* contentType;
  TAttEncoding encoding;
};

class SetFileNameTest : public testing::TestWithParam<FileNameCase> {};

// The types come from the system's table (/etc/mime.types).
TEST_P(SetFileNameTest, DerivesTypeAndEncoding) {
  // The name is kept exactly as given, path or encoded words included, while the type and encoding
  // are derived from it.
  const FileNameCase& c = GetParam();
  TmsAttItem item;
  item.SetFileName(c.name);
  EXPECT_EQ(item.FileName(), c.name);
  EXPECT_EQ(item.ContentType(), c.contentType);
  EXPECT_EQ(item.Encoding(), c.encoding);
}

// Failure messages show a case by its file name.
void PrintTo(const FileNameCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.name)); }

// The extension's letter case does not matter. Text types get quoted-printable, message/rfc822
// gets 7bit, and all other types get base64. A missing or unknown extension, or a dot only in a
// folder name, gives application/octet-stream. Encoded words are decoded to find the extension,
// and even an unclosed one still yields ".pdf".
INSTANTIATE_TEST_SUITE_P(
    Extensions, SetFileNameTest,
    testing::Values(FileNameCase{"report.txt", "text/plain", aeQuotedPrintable},
                    FileNameCase{"REPORT.TXT", "text/plain", aeQuotedPrintable},
                    FileNameCase{"page.htm", "text/html", aeQuotedPrintable},
                    FileNameCase{"original.eml", "message/rfc822", ae7Bit},
                    FileNameCase{"x.pdf", "application/pdf", aeBase64},
                    FileNameCase{"/var/spool/a.pdf", "application/pdf", aeBase64},
                    FileNameCase{"readme", "application/octet-stream", aeBase64},
                    FileNameCase{"dir.d/readme", "application/octet-stream", aeBase64},
                    FileNameCase{"x.nosuchextension", "application/octet-stream", aeBase64},
                    // a name in encoded words: the extension of the name it stands for
                    FileNameCase{"=?UTF-8?B?0J/RgNCw0LnRgS3Qu9C40YHRgi5wZGY=?=", "application/pdf", aeBase64},
                    FileNameCase{"=?iso-8859-1?Q?r=E9sum=E9=2Etxt?=", "text/plain", aeQuotedPrintable},
                    FileNameCase{"=?utf-8?B?broken.pdf", "application/pdf", aeBase64}));

// Times of zero or less gives an empty string.
std::string Repeated(const std::string& Text, int Times) {
  std::string out;
  for (int i = 0; i < Times; ++i) out += Text;
  return out;
}

// what labels the case, name is what is set, and kept is the exact name expected back.
struct LongNameCase {
  const char* what;
  std::string name;
  std::string kept;
};

// A name over 255 bytes keeps its extension and loses the end of its stem,
// never half a character.
TEST(AttItem, LongNameIsCutBetweenCharactersKeepingItsExtension) {
  // Worked numbers: 300 "a" plus ".pdf" keeps 251 + 4 = 255 bytes. The two-byte Cyrillic case
  // keeps 1 + 124·2 + 5 = 254, since 125 letters would make 256. CJK keeps 83·3 + 5 = 254 and
  // emoji 62·4 + 4 = 252. An "extension" of 600 bytes is cut like a stem. A name with an encoded
  // line break keeps 21 + 230 + 4 = 255 bytes, and Latin-1 bytes are counted singly.
  const LongNameCase cases[] = {
      {"ASCII with an extension", Repeated("a", 300) + ".pdf", Repeated("a", 251) + ".pdf"},
      {"Cyrillic, the cut inside a character", "x" + Repeated("\u0434", 200) + ".docx",
       "x" + Repeated("\u0434", 124) + ".docx"},
      {"CJK", Repeated("\u5831", 100) + ".xlsx", Repeated("\u5831", 83) + ".xlsx"},
      {"emoji", Repeated("\U0001F600", 80) + ".png", Repeated("\U0001F600", 62) + ".png"},
      {"no extension", Repeated("\u0436", 300), Repeated("\u0436", 127)},
      {"a dot only in the folder part", "dir.d/" + Repeated("b", 300), "dir.d/" + Repeated("b", 249)},
      {"an extension too long to be one", "a." + Repeated("\u0436", 300), "a." + Repeated("\u0436", 126)},
      {"encoded words, decoded before the cut",
       "=?UTF-8?B?" + Base64EncodeLine(Repeated("\u0434", 60)) + "?= =?UTF-8?B?" +
           Base64EncodeLine(Repeated("\u0434", 90) + ".pdf") + "?=",
       Repeated("\u0434", 125) + ".pdf"},
      {"encoded words hiding a line break stay encoded",
       "=?UTF-8?Q?a=0D=0Ab?= " + Repeated("d", 300) + ".pdf", "=?UTF-8?Q?a=0D=0Ab?= " + Repeated("d", 230) + ".pdf"},
      {"Latin-1 bytes, cut as they are", Repeated("\xe9", 300) + ".txt", Repeated("\xe9", 251) + ".txt"},
      {"exactly 255 bytes stays whole", Repeated("c", 251) + ".pdf", Repeated("c", 251) + ".pdf"},
  };
  // Each case checks both the exact result and the 255-byte bound.
  for (const LongNameCase& c : cases) {
    TmsAttItem item;
    item.SetFileName(c.name);
    EXPECT_EQ(item.FileName(), c.kept) << c.what;
    EXPECT_LE(item.FileName().size(), 255u) << c.what;
  }
}

// An empty name clears only the name; the type and encoding derived from "report.txt" remain.
TEST(AttItem, EmptyNameKeepsTypeAndEncoding) {
  TmsAttItem item;
  item.SetFileName("report.txt");
  item.SetFileName("");
  EXPECT_EQ(item.FileName(), "");
  EXPECT_EQ(item.ContentType(), "text/plain");
  EXPECT_EQ(item.Encoding(), aeQuotedPrintable);
}

TEST(AttItem, NewItemIsEmptySevenBit) {
  TmsAttItem item;
  EXPECT_EQ(item.FileName(), "");
  EXPECT_EQ(item.ContentType(), "");
  EXPECT_EQ(item.Encoding(), ae7Bit);
  EXPECT_TRUE(item.Data().empty());
}

// The source's type, image/png, contradicts its .pdf name and is still copied, so Assign copies
// the fields as they are rather than deriving them from the name again.
TEST(AttItem, AssignCopiesWithoutDeriving) {
  TmsAttItem source;
  source.SetFileName("x.pdf");
  source.SetContentType("image/png");
  source.SetEncoding(ae7Bit);
  // The length argument keeps the NUL byte, which the char* constructor would stop at.
  source.Data() = std::string("\x00\x01\xFF", 3);
  TmsAttItem target;
  target.Assign(source);
  EXPECT_EQ(target.FileName(), "x.pdf");
  EXPECT_EQ(target.ContentType(), "image/png");
  EXPECT_EQ(target.Encoding(), ae7Bit);
  EXPECT_EQ(target.Data(), source.Data());
}

// The stored name is the full path, and the data, CRLFs included, is loaded byte for byte.
TEST(AttList, AddFileLoadsDataUnderTheFileName) {
  test::TempDir dir;
  const std::string path = (dir.path() / "notes.txt").string();
  test::writeFile(path, "line 1\r\nline 2\r\n");
  TmsAttList list;
  EXPECT_EQ(list.AddFile(path), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0].FileName(), path);
  EXPECT_EQ(list[0].ContentType(), "text/plain");
  EXPECT_EQ(list[0].Data(), "line 1\r\nline 2\r\n");
}

// The data comes from the stored path, while the name and its derived type and encoding come from
// the second argument; the stored ".001" extension plays no part.
TEST(AttList, AddFileAsNamesTheAttachment) {
  test::TempDir dir;
  const std::string stored = (dir.path() / "00000012.001").string();
  test::writeFile(stored, "%PDF-1.4");
  TmsAttList list;
  list.AddFileAs(stored, "invoice.pdf");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0].FileName(), "invoice.pdf");
  EXPECT_EQ(list[0].ContentType(), "application/pdf");
  EXPECT_EQ(list[0].Encoding(), aeBase64);
  EXPECT_EQ(list[0].Data(), "%PDF-1.4");
}

// Both calls throw before adding anything, and the error message names the missing path.
TEST(AttList, UnreadableFileRaisesAndAddsNothing) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "missing.bin").string();
  TmsAttList list;
  EXPECT_THROW(list.AddFile(missing), EFOpenError);
  EXPECT_THROW(list.AddFileAs(missing, "a.txt"), EFOpenError);
  EXPECT_EQ(list.Count(), 0);
  try {
    list.AddFile(missing);
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.message().find(missing), std::string::npos) << e.message();
  }
}

// Changing the source after Assign leaves the copy untouched. Index 1 of a one-item list throws
// EListError, and Clear empties the list.
TEST(AttList, AssignMakesIndependentCopiesWithData) {
  TmsAttList source;
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName("a.txt");
  item->Data() = "abc";
  source.Add(std::move(item));
  TmsAttList target;
  target.Assign(source);
  ASSERT_EQ(target.Count(), 1);
  source[0].Data() = "changed";
  EXPECT_EQ(target[0].Data(), "abc");
  EXPECT_EQ(target[0].FileName(), "a.txt");
  EXPECT_THROW(target.Items(1), EListError);
  target.Clear();
  EXPECT_EQ(target.Count(), 0);
}

struct BaseNameCase {
  const char* name;
  const char* base;
};

class AttachmentBaseNameTest : public testing::TestWithParam<BaseNameCase> {};

// AttachmentBaseName is called on each name, and the result must equal the expected base exactly.
TEST_P(AttachmentBaseNameTest, KeepsOnlyTheFileNamePart) {
  EXPECT_EQ(AttachmentBaseName(GetParam().name), GetParam().base);
}

void PrintTo(const BaseNameCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.name)); }

// Only the last part after "/" or "\" remains, and a drive prefix is dropped only at the start. A
// ".." or trailing separator gives an empty name. A separator inside a complete encoded word does
// not split the name, but one after an unclosed "=?" does.
INSTANTIATE_TEST_SUITE_P(
    Names, AttachmentBaseNameTest,
    testing::Values(BaseNameCase{"report.txt", "report.txt"},
                    BaseNameCase{"../../etc/passwd", "passwd"},
                    BaseNameCase{"C:\\x\\y.txt", "y.txt"},
                    BaseNameCase{"C:y.txt", "y.txt"},
                    // a ":" elsewhere is part of the name
                    BaseNameCase{"Screenshot from 2019-03-01 10:30:00.png", "Screenshot from 2019-03-01 10:30:00.png"},
                    BaseNameCase{"/home/ann/Minutes 10:30.txt", "Minutes 10:30.txt"},
                    BaseNameCase{"C:\\x\\Re: plan.doc", "Re: plan.doc"},
                    BaseNameCase{"/etc/cron.d/job", "job"},
                    BaseNameCase{"a/b\\..\\c.bin", "c.bin"},
                    BaseNameCase{"..", ""},
                    BaseNameCase{"x/..", ""},
                    BaseNameCase{"dir/", ""},
                    BaseNameCase{"", ""},
                    // a "/" in an encoded word's text is no path
                    BaseNameCase{"=?UTF-8?B?0J/RgNCw0LnRgS3Qu9C40YHRgi5wZGY=?=",
                                 "=?UTF-8?B?0J/RgNCw0LnRgS3Qu9C40YHRgi5wZGY=?="},
                    BaseNameCase{"C:\\docs\\=?utf-8?q?a/b.txt?= =?utf-8?B?Lw==?=",
                                 "=?utf-8?q?a/b.txt?= =?utf-8?B?Lw==?="},
                    BaseNameCase{"../=?utf-8?B?not a word/x.txt", "x.txt"},
                    BaseNameCase{"=?utf-8?B?Li4vLi4vZXRjL3g=?=/..", ""}));

}  // namespace
}  // namespace qp
