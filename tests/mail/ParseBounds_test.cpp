// A message parsed within bounds (as the ISP poller parses what it
// collects): each attachment's data goes to its own file, byte for byte
// what an unbounded parse holds in memory, and the file goes with the
// message; the body keeps its first lines up to the limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mail/AttList.h"
#include "mail/Base64.h"
#include "mail/FileData.h"
#include "mail/Message.h"
#include "mail/QuotedPrintable.h"
#include "mail/UUCode.h"
#include "tests/mail/RandomData.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// Past the parser's block of 256 KB several times over.
constexpr std::size_t kPayload = 700 * 1024 + 13;

// Each line takes 57 input bytes, which base64 turns into 76 characters. For kPayload (716813
// bytes) that makes 12576 lines, the last one from 38 bytes.
std::string Base64Lines(const std::string& data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 57) out += Base64EncodeLine(data.substr(at, 57)) + "\r\n";
  return out;
}

// Each line takes 45 input bytes, the usual uuencode chunk; the last line may take fewer.
std::string UULines(const std::string& data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 45) out += UUEncodeLine(data.substr(at, 45)) + "\r\n";
  return out;
}

std::string QuotedLines(const std::string& data) {
  std::string out;
  for (const std::string& line : QuotedPrintableEncode(data)) out += line + "\r\n";
  return out;
}

// Whole lines are appended until the size reaches kPayload, so the text is at least kPayload bytes
// and ends in CR LF.
std::string TextLines() {
  std::string text;
  for (int i = 0; text.size() < kPayload; ++i) text += "line " + std::to_string(i) + " of a long text part\r\n";
  return text;
}

// partHeaders must end in CR LF, because the added "\r\n" is the empty line that ends the part's
// header block. The text/plain part always comes first, so the tested part is the last attachment.
std::string Multipart(const std::string& partHeaders, const std::string& partBody) {
  return "From: a@b.test\r\nTo: c@d.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\n"
         "the body\r\n--zz\r\n" +
         partHeaders + "\r\n" + partBody + "\r\n--zz--\r\n";
}

// data holds one entry per attachment, in the message's order; files lists only the attachments
// whose data went to a file.
struct TParsed {
  std::vector<std::string> body;
  std::vector<std::string> data;  // each attachment's bytes, from memory or its file
  std::vector<std::string> files;
};

// Parse(text, 0, "") is the unbounded reference that the bounded parses are compared against.
TParsed Parse(const std::string& text, std::size_t bodyLimit, const std::string& prefix) {
  TParsed parsed;
  {
    TmsMessage message;
    message.SetParseBounds(bodyLimit, prefix);
    std::istringstream source(text);
    message.LoadFromStream(source);
    parsed.body = message.Body();
    for (int k = 0; k < message.Attachments().Count(); ++k) {
      const TmsAttItem& item = message.Attachments()[k];
      // An attachment kept in a file must hold no bytes in memory. The file is read while the
      // message still exists.
      if (!item.DataFile().empty()) {
        EXPECT_TRUE(item.Data().empty()) << item.FileName();
        parsed.files.push_back(item.DataFile());
        parsed.data.push_back(LoadFileData(item.DataFile()));
      } else {
        parsed.data.push_back(item.Data());
      }
    }
  }
  // A data file goes with its message, so none may outlast it.
  for (const std::string& file : parsed.files) EXPECT_FALSE(fs::exists(file)) << "left behind: " << file;
  return parsed;
}

TEST(ParseBounds, AttachmentsGoToFilesByteForByte) {
  // A fixed seed makes the payload the same on every run.
  const std::string binary = test::RandomBytes(kPayload, 7);
  const std::string text = TextLines();
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"base64 part", Multipart("Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n",
                                Base64Lines(binary))},
      {"quoted-printable part", Multipart("Content-Type: application/octet-stream; name=\"q.bin\"\r\n"
                                          "Content-Transfer-Encoding: quoted-printable\r\n",
                                          QuotedLines(binary))},
      {"7bit part", Multipart("Content-Type: text/plain; name=\"t.txt\"\r\n", text)},
      {"base64 single part", "From: a@b.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: application/octet-stream; name=\"one.bin\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n" +
                                 Base64Lines(binary)},
      {"uuencoded block", "From: a@b.test\r\nSubject: s\r\n\r\nbefore\r\nbegin 644 u.bin\r\n" + UULines(binary) +
                              "`\r\nend\r\nafter\r\n"},
      {"no closing boundary", "From: a@b.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\n"
                              "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                                  Base64Lines(binary)},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsed whole = Parse(c.message, 0, "");
    // Only the file prefix differs from the reference parse; it points into a directory that is
    // removed after the test.
    const TParsed bounded = Parse(c.message, 0, (dir.path() / "msg.part").string());
    ASSERT_FALSE(whole.data.empty());
    // As many files as attachments means that every attachment, not just the large one, went to a
    // file.
    EXPECT_EQ(bounded.files.size(), whole.data.size());
    EXPECT_TRUE(bounded.data == whole.data);
    EXPECT_EQ(bounded.body, whole.body);
    // The compared data must cross the parser's 256 KB block; otherwise the bounded path would not
    // be exercised.
    EXPECT_GT(whole.data.back().size(), 256u * 1024);
  }
}

TEST(ParseBounds, TheBodyKeepsItsFirstLinesUpToTheLimit) {
  std::string lines;
  // The lines together take 30890 bytes: 10 of 13 bytes, 90 of 14, 900 of 15 and 1000 of 16.
  for (int i = 0; i < 2000; ++i) lines += "body line " + std::to_string(i) + "\r\n";
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"plain", "From: a@b.test\r\nSubject: s\r\n\r\n" + lines},
      {"single text part", "From: a@b.test\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" +
                               lines},
      {"multipart body", "From: a@b.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\n"
                         "Content-Type: text/plain\r\n\r\n" +
                             lines +
                             "--zz\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--zz--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsed whole = Parse(c.message, 0, "");
    // A limit of 1000 keeps 72 lines (130 + 62 × 14 = 998 bytes), since a 73rd line would bring
    // the total to 1012. A limit of 1,000,000 is above the whole body, so nothing may be cut.
    for (const std::size_t limit : {std::size_t{1000}, std::size_t{10'000}, std::size_t{1'000'000}}) {
      const TParsed bounded = Parse(c.message, limit, "");
      std::size_t bytes = 0;
      // Each kept line counts with its CR LF, two bytes more than the stored text.
      for (const std::string& line : bounded.body) bytes += line.size() + 2;
      EXPECT_LE(bytes, limit);
      ASSERT_LE(bounded.body.size(), whole.body.size());
      // The bounded body must be a leading run of the unbounded one, never a reordering or a
      // partial line.
      EXPECT_TRUE(std::equal(bounded.body.begin(), bounded.body.end(), whole.body.begin()));
      // Nothing is cut that would have fitted.
      if (bounded.body.size() < whole.body.size()) {
        // The first line left out must not have fitted, so the limit is filled as far as whole
        // lines allow.
        EXPECT_GT(bytes + whole.body[bounded.body.size()].size() + 2, limit);
      }
    }
  }
}

}  // namespace
}  // namespace qp
