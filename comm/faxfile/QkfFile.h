// The QKF fax file: a 64-byte file header, then one 16-byte page header per
// page, each followed by its page's T.4 one-dimensional data (least
// significant bit first).  The next page header follows the data directly.
// Integers are little-endian.  With the length-prefixed flag a page's data
// is a run of records, each a 16-bit length and that many bytes.
//
// The reader trusts nothing in the file: the station-id length is clamped
// to its field, and every page offset and length is checked against the
// file size, a damaged file being refused (ecFaxBadFormat) instead of read
// outside its end.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace qp::comm {

inline constexpr char kQkfSignature[6] = {'Q', 'K', 'F', '1', '0', 26};
inline constexpr int kQkfHeaderSize = 64;
inline constexpr int kQkfPageHeaderSize = 16;
inline constexpr int kQkfStationIdMax = 20;
inline constexpr int kQkfRecordMax = 4096;  // bytes of one length-prefixed record read

// Page flags.
inline constexpr std::uint16_t kPageFine = 1;
inline constexpr std::uint16_t kPageWide = 2;
inline constexpr std::uint16_t kPageLengthPrefixed = 4;

struct QkfFileHeader {
  std::uint32_t dateTime = 0;  // DOS packed: date in the high word, time in the low
  std::string stationId;       // at most 20 characters
  std::uint16_t pageCount = 0;
  std::uint32_t firstPageOffset = kQkfHeaderSize;
};

struct QkfPageHeader {
  std::uint32_t dataLength = 0;
  std::uint16_t flags = 0;
  bool fine() const { return flags & kPageFine; }
  bool wide() const { return flags & kPageWide; }
};

// The DOS packed date and time of a calendar time, and back.
std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second);
std::uint32_t DosDateTimeNow();

// Reads the file header.  -2 for an empty name, minus the I/O code when
// the file cannot be read, ecFaxBadFormat when it is no QKF file or its
// page count cannot fit in it.
int ReadFaxHeader(const std::string& fileName, QkfFileHeader& header);

// Reads the header of page (1-based).  Page 0 returns 0 and leaves header
// alone; a page past the count or outside the file gives ecFaxBadFormat.
int ReadPageHeader(const std::string& fileName, int page, QkfPageHeader& header);

// An open QKF file whose pages are read one at a time.
class QkfReader {
 public:
  // Opens and checks the file; the result code as ReadFaxHeader's.
  int Open(const std::string& fileName);
  const QkfFileHeader& header() const { return header_; }

  // Finds page (1-based) and reads its header.
  int PageHeader(int page, QkfPageHeader& pageHeader);
  // Reads the coded data of page; length-prefixed records are joined, a
  // record longer than 4,096 bytes giving its first 4,096 and the rest
  // skipped.
  int PageData(int page, QkfPageHeader& pageHeader, std::string& data);

 private:
  int readRecords(std::uint32_t length, std::string& data);

  std::ifstream in_;
  std::uint64_t fileSize_ = 0;
  QkfFileHeader header_;
  // Offsets of the page headers found so far (index 0 is page 1).
  std::vector<std::uint64_t> pageOffsets_;
};

// Writes a QKF file page by page; the page count in the file header is
// brought up to date after each page, so the file is whole at every step.
class QkfWriter {
 public:
  // Creates the file; returns 0 or minus the I/O code.
  int Create(const std::string& fileName, const std::string& stationId,
             std::uint32_t dateTime = DosDateTimeNow());
  // Appends a page of coded data.  With kPageLengthPrefixed in flags, the
  // data is stored in records of at most 4,096 bytes.
  int AddPage(std::uint16_t flags, const std::string& data);
  int Close();

 private:
  int writeHeader();

  std::fstream out_;
  QkfFileHeader header_;
};

}  // namespace qp::comm
