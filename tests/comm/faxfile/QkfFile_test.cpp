// QKF files: what the writer writes the reader reads back page by page;
// damaged files are refused with ecFaxBadFormat and never read outside
// their end; long length-prefixed records are skipped whole.
#include <gtest/gtest.h>

#include <functional>

#include "comm/core/ErrorCodes.h"
#include "comm/faxfile/FaxUnpacker.h"
#include "comm/faxfile/QkfFile.h"
#include "tests/comm/faxfile/FaxTestSupport.h"

namespace qp::test {
namespace {

using namespace qp::comm;

// Little-endian, low byte first: 0x01020304 becomes the bytes 04 03 02 01.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// The same for 16 bits: 5000 (0x1388) becomes the bytes 88 13.
std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A file header as the format lays it out, with chosen fields.
std::string fileHeader(std::uint16_t pages, std::uint32_t firstOffset = 64, int idLength = 5,
                       const std::string& id = "12345") {
  // Byte offsets: 0-5 signature, 6-9 DOS date and time, 10 the id length, 11-30 the id, 31 a zero
  // byte, 32-33 page count, 34-37 first page offset, then zeros up to byte 64.
  std::string h(kQkfSignature, 6);
  h += le32(DosDateTime(2026, 12, 12, 17, 30, 10));
  // The length byte is written as given, even past 20, so the reader's clamp can be tested.
  h += static_cast<char>(idLength);
  std::string field = id;
  // Longer ids are cut and shorter ones padded with spaces to fill the 20-byte field.
  field.resize(20, ' ');
  h += field;
  h += '\0';
  h += le16(pages);
  h += le32(firstOffset);
  h.resize(64, '\0');
  return h;
}

// A page header is 16 bytes: the 4-byte data length, the 2-byte flags, then zeros.
std::string pageHeader(std::uint32_t length, std::uint16_t flags) {
  std::string h = le32(length) + le16(flags);
  h.resize(16, '\0');
  return h;
}

class QkfFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
};

TEST_F(QkfFileTest, WrittenPagesReadBackWithTheirFlagsAndBitmaps) {
  struct PageCase {
    std::uint16_t flags;
    FaxBitmap image;
  };
  // Each flag combination, including length-prefixed data on a 2048-pixel wide page, must come
  // back as written.
  std::vector<PageCase> pages = {
      {kPageFine, textPage(1728, 300, 1)},
      {0, scannedPage(1728, 120, 2)},
      {kPageFine | kPageWide | kPageLengthPrefixed, randomNoise(2048, 90, 3)},
  };
  QkfWriter writer;
  ASSERT_EQ(0, writer.Create(file("out.qkf"), "+49 30 1234567 and more", DosDateTime(2026, 1, 2, 3, 4, 6)));
  for (const auto& p : pages) ASSERT_EQ(0, writer.AddPage(p.flags, encodeOurs(p.image)));
  ASSERT_EQ(0, writer.Close());

  QkfFileHeader header;
  ASSERT_EQ(0, ReadFaxHeader(file("out.qkf"), header));
  EXPECT_EQ(3, header.pageCount);
  // The first page follows the 64-byte file header directly.
  EXPECT_EQ(64u, header.firstPageOffset);
  EXPECT_EQ("+49 30 1234567 and m", header.stationId);  // cut to its 20 characters
  EXPECT_EQ(DosDateTime(2026, 1, 2, 3, 4, 6), header.dateTime);

  FaxUnpacker unpacker;  // no options: lines come out as decoded
  for (int n = 1; n <= 3; ++n) {
    QkfPageHeader ph;
    ASSERT_EQ(0, ReadPageHeader(file("out.qkf"), n, ph)) << n;
    EXPECT_EQ(pages[n - 1].flags, ph.flags) << n;
    FaxBitmap got;
    ASSERT_EQ(0, unpacker.UnpackPageToBitmap(file("out.qkf"), n, got)) << n;
    EXPECT_TRUE(sameBitmap(pages[n - 1].image, got)) << "page " << n;
  }
  QkfPageHeader none;
  // Page 0 is answered with 0; page 4 of a three-page file is a bad format.
  EXPECT_EQ(0, ReadPageHeader(file("out.qkf"), 0, none));
  EXPECT_EQ(ecFaxBadFormat, ReadPageHeader(file("out.qkf"), 4, none));
}

TEST_F(QkfFileTest, DamagedFilesAreRefused) {
  std::string page = encodeOurs(textPage(1728, 20, 4));
  std::string twoPages = fileHeader(2) + pageHeader(static_cast<std::uint32_t>(page.size()), 0) +
                         page + pageHeader(static_cast<std::uint32_t>(page.size()), 0) + page;
  struct Case {
    const char* name;
    std::string bytes;
    int page;  // 0: header only
    int want;
  };
  std::string noSignature = twoPages;
  // Byte 3 lies inside the six-byte signature, so only the signature is wrong and the rest of the
  // file stays sound.
  noSignature[3] = '2';
  // The second page header claims a length far past the file's end; page 1 still reads, as the
  // last case checks.
  std::string lengthPastEnd = fileHeader(2) + pageHeader(static_cast<std::uint32_t>(page.size()), 0) +
                              page + pageHeader(0x7FFFFFF0u, 0) + page;
  // Page count and first offset are checked against the file when the header is read, so those
  // cases fail before any page is touched; the chain case has a header naming two pages but holds
  // only one.
  const std::vector<Case> cases = {
      {"empty file", "", 0, ecFaxBadFormat},
      {"five bytes of the signature", std::string(kQkfSignature, 5), 0, ecFaxBadFormat},
      {"wrong signature, whole file", noSignature, 0, ecFaxBadFormat},
      {"page 3 of a two-page file", twoPages, 3, ecFaxBadFormat},
      {"page count far past the file size", fileHeader(40000) + pageHeader(0, 0), 0, ecFaxBadFormat},
      {"first page offset outside the file", fileHeader(1, 0x10000000) + pageHeader(0, 0), 0, ecFaxBadFormat},
      {"first page offset inside the header", fileHeader(1, 8) + pageHeader(0, 0), 0, ecFaxBadFormat},
      {"page length past the end of the file", lengthPastEnd, 2, ecFaxBadFormat},
      {"chain running past the file", fileHeader(2) + pageHeader(static_cast<std::uint32_t>(page.size()), 0) + page, 2,
       ecFaxBadFormat},
      {"a sound page before a damaged one", lengthPastEnd, 1, 0},
  };
  for (const auto& c : cases) {
    writeFile(file("damaged.qkf"), c.bytes);
    QkfFileHeader header;
    int got = ReadFaxHeader(file("damaged.qkf"), header);
    // A page is unpacked only when the header was accepted; otherwise the header's result is the
    // one compared.
    if (got == 0 && c.page > 0) {
      FaxBitmap bitmap;
      got = FaxUnpacker().UnpackPageToBitmap(file("damaged.qkf"), c.page, bitmap);
    }
    EXPECT_EQ(c.want, got) << c.name;
  }
  QkfFileHeader header;
  // An empty or missing name gives ecFileNotFound, not a format error.
  EXPECT_EQ(ecFileNotFound, ReadFaxHeader("", header));
  EXPECT_EQ(ecFileNotFound, ReadFaxHeader(file("missing.qkf"), header));
}

TEST_F(QkfFileTest, StationIdLengthIsClampedToItsField) {
  // The length byte says 255, but only the 20 bytes of the field are taken.
  writeFile(file("id.qkf"), fileHeader(0, 64, 255, "ABCDEFGHIJKLMNOPQRST"));
  QkfFileHeader header;
  ASSERT_EQ(0, ReadFaxHeader(file("id.qkf"), header));
  EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", header.stationId);
}

TEST_F(QkfFileTest, LongLengthPrefixedRecordIsSkippedToTheNextRecord) {
  FaxBitmap image = randomNoise(1728, 60, 5);
  std::string coded = encodeOurs(image);
  // More than 4,096 plus 100 bytes, so at least one further record follows the long one.
  ASSERT_GT(coded.size(), 4096u + 100);
  // The first record claims 5,000 bytes: 4,096 of coded data and 904 of
  // junk that must not be read as codes.
  std::string junk(904, '\x5a');
  std::string body = le16(5000) + coded.substr(0, 4096) + junk;
  // The rest of the codes go in records of up to 4,096 bytes, each led by its 16-bit length; the
  // last may be shorter.
  for (std::size_t at = 4096; at < coded.size(); at += 4096) {
    std::string record = coded.substr(at, 4096);
    body += le16(static_cast<std::uint16_t>(record.size())) + record;
  }
  writeFile(file("records.qkf"),
            fileHeader(1) + pageHeader(static_cast<std::uint32_t>(body.size()), kPageFine | kPageLengthPrefixed) + body);
  FaxBitmap got;
  FaxUnpacker unpacker;
  ASSERT_EQ(0, unpacker.UnpackPageToBitmap(file("records.qkf"), 1, got));
  // No bad codes shows that the 904 junk bytes were skipped rather than decoded.
  EXPECT_EQ(0, unpacker.BadCodes());
  EXPECT_TRUE(sameBitmap(image, got));
}

}  // namespace
}  // namespace qp::test
