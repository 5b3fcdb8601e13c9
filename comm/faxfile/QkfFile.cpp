// QKF fax file reader and writer (see QkfFile.h).
#include "comm/faxfile/QkfFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "comm/core/ErrorCodes.h"

namespace qp::comm {
namespace {

std::uint32_t le32(const unsigned char* p) {
  // p[3] is widened first so that the shift by 24 cannot overflow int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::string& out, std::size_t at, std::uint32_t v) {
  // Little-endian into bytes already present; the caller sizes the string.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

// The runtime's I/O result for the last failed open, as a negative code.
int openErrorCode() {
  // Open and Create set errno to 0 before opening, so an earlier code cannot leak in; any cause
  // not listed falls to the default.
  switch (errno) {
    case ENOENT: return ecFileNotFound;
    case ENOTDIR: return ecPathNotFound;
    case EMFILE: case ENFILE: return ecTooManyFiles;
    case EACCES: case EPERM: case EISDIR: return ecAccessDenied;
    default: return -100;  // the runtime's "read beyond end of file"
  }
}

constexpr int kReadPastEnd = -100;
constexpr int kWriteFailed = ecDiskFull;

int parseHeader(const unsigned char* raw, std::uint64_t fileSize, QkfFileHeader& header) {
  // Fields are little-endian at fixed offsets: date-time at 6, a station-id length byte at 10 with
  // the id from 11, the page count at 32, the first page offset at 34.
  if (std::memcmp(raw, kQkfSignature, sizeof kQkfSignature) != 0) return ecFaxBadFormat;
  header.dateTime = le32(raw + 6);
  // A length byte past the limit is capped, not refused.
  int idLength = std::min<int>(raw[10], kQkfStationIdMax);
  header.stationId.assign(reinterpret_cast<const char*>(raw + 11), static_cast<std::size_t>(idLength));
  header.pageCount = le16(raw + 32);
  header.firstPageOffset = le32(raw + 34);
  // Every page needs at least its header inside the file.
  std::uint64_t least = static_cast<std::uint64_t>(header.firstPageOffset) +
                        static_cast<std::uint64_t>(header.pageCount) * kQkfPageHeaderSize;
  // The sum is in 64 bits so a huge offset cannot wrap; a file with no pages skips the check.
  if (header.pageCount > 0 && (header.firstPageOffset < kQkfHeaderSize || least > fileSize)) {
    return ecFaxBadFormat;
  }
  return ecOK;
}

}  // namespace

std::uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second) {
  // DOS layout: years since 1980 from bit 9, month from bit 5, day in bits 0-4; hour from bit 11,
  // minute from bit 5, seconds halved in bits 0-4, so 59 seconds store 29. The date fills the high
  // half.
  std::uint32_t date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  std::uint32_t time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

std::uint32_t DosDateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // struct tm counts years from 1900 and months from 0.
  return DosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec);
}

int QkfReader::Open(const std::string& fileName) {
  if (fileName.empty()) return ecFileNotFound;
  // Reopening for another file drops the old stream state and the cached page offsets.
  in_.close();
  in_.clear();
  pageOffsets_.clear();
  errno = 0;
  in_.open(fileName, std::ios::binary);
  if (!in_) return openErrorCode();
  std::error_code ec;
  fileSize_ = std::filesystem::file_size(fileName, ec);
  if (ec) return ecAccessDenied;
  unsigned char raw[kQkfHeaderSize] = {};
  in_.read(reinterpret_cast<char*>(raw), kQkfHeaderSize);
  // A file shorter than the signature is no QKF file; one with the
  // signature but a cut header cannot be read.
  auto got = in_.gcount();
  if (got < static_cast<std::streamsize>(sizeof kQkfSignature) ||
      std::memcmp(raw, kQkfSignature, sizeof kQkfSignature) != 0) {
    return ecFaxBadFormat;
  }
  // The signature is present but the rest of the header is cut.
  if (got < kQkfHeaderSize) return kReadPastEnd;
  return parseHeader(raw, fileSize_, header_);
}

int QkfReader::PageHeader(int page, QkfPageHeader& pageHeader) {
  // Pages are 1-based; 0 or a page past the count is a format error.
  if (page < 1 || page > header_.pageCount) return ecFaxBadFormat;
  if (pageOffsets_.empty()) pageOffsets_.push_back(header_.firstPageOffset);
  // Start from the nearest page already found and walk the chain on.
  std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(page - 1), pageOffsets_.size() - 1);
  while (true) {
    std::uint64_t offset = pageOffsets_[index];
    // Each page header and its data must lie inside the file size read at Open.
    if (offset + kQkfPageHeaderSize > fileSize_) return ecFaxBadFormat;
    unsigned char raw[kQkfPageHeaderSize];
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(reinterpret_cast<char*>(raw), kQkfPageHeaderSize)) return kReadPastEnd;
    pageHeader.dataLength = le32(raw);
    pageHeader.flags = le16(raw + 4);
    std::uint64_t end = offset + kQkfPageHeaderSize + pageHeader.dataLength;
    if (end > fileSize_) return ecFaxBadFormat;
    // On success the stream stands just past the page header, where PageData reads the data.
    if (index + 1 == static_cast<std::size_t>(page)) return ecOK;
    // A page's data is followed directly by the next page's header.
    if (index + 1 == pageOffsets_.size()) pageOffsets_.push_back(end);
    ++index;
  }
}

int QkfReader::readRecords(std::uint32_t length, std::string& data) {
  std::uint32_t left = length;
  char buffer[kQkfRecordMax];
  // Each record is a two-byte little-endian length and its bytes; a length larger than what
  // remains is cut to it, and a lone last byte is ignored.
  while (left >= 2) {
    unsigned char raw[2];
    if (!in_.read(reinterpret_cast<char*>(raw), 2)) return kReadPastEnd;
    left -= 2;
    std::uint32_t record = std::min<std::uint32_t>(le16(raw), left);
    std::uint32_t take = std::min<std::uint32_t>(record, kQkfRecordMax);
    if (!in_.read(buffer, take)) return kReadPastEnd;
    data.append(buffer, take);
    // The part of a long record past 4,096 bytes is skipped, so that the
    // next length is read from where it stands.
    if (record > take) in_.seekg(record - take, std::ios::cur);
    left -= record;
  }
  return ecOK;
}

int QkfReader::PageData(int page, QkfPageHeader& pageHeader, std::string& data) {
  data.clear();
  int code = PageHeader(page, pageHeader);
  if (code < 0) return code;
  // data was cleared above, so the records are appended to an empty string.
  if (pageHeader.flags & kPageLengthPrefixed) return readRecords(pageHeader.dataLength, data);
  data.resize(pageHeader.dataLength);
  if (!in_.read(data.data(), static_cast<std::streamsize>(data.size()))) return kReadPastEnd;
  return ecOK;
}

int ReadFaxHeader(const std::string& fileName, QkfFileHeader& header) {
  QkfReader reader;
  int code = reader.Open(fileName);
  if (code < 0) return code;
  header = reader.header();
  return ecOK;
}

int ReadPageHeader(const std::string& fileName, int page, QkfPageHeader& header) {
  QkfReader reader;
  int code = reader.Open(fileName);
  if (code < 0) return code;
  // Page 0 only checks that the file opens, leaving header untouched.
  if (page == 0) return ecOK;
  return reader.PageHeader(page, header);
}

int QkfWriter::Create(const std::string& fileName, const std::string& stationId,
                      std::uint32_t dateTime) {
  errno = 0;
  // in with trunc empties an existing file while still allowing seeks back to rewrite the header.
  out_.open(fileName, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!out_) return openErrorCode();
  header_ = QkfFileHeader{};
  header_.dateTime = dateTime;
  // Capped here so that writeHeader's length byte and copy fit the header.
  header_.stationId = stationId.substr(0, kQkfStationIdMax);
  return writeHeader();
}

int QkfWriter::writeHeader() {
  std::string raw(kQkfHeaderSize, '\0');
  std::memcpy(raw.data(), kQkfSignature, sizeof kQkfSignature);
  put32(raw, 6, header_.dateTime);
  raw[10] = static_cast<char>(header_.stationId.size());
  std::memcpy(raw.data() + 11, header_.stationId.data(), header_.stationId.size());
  put16(raw, 32, header_.pageCount);
  put32(raw, 34, header_.firstPageOffset);
  out_.seekp(0);
  out_.write(raw.data(), kQkfHeaderSize);
  // Back to the end so that AddPage appends after the last page.
  out_.seekp(0, std::ios::end);
  return out_ ? ecOK : kWriteFailed;
}

int QkfWriter::AddPage(std::uint16_t flags, const std::string& data) {
  // The page count is 16 bits in the header.
  if (header_.pageCount == 0xFFFF) return ecBadArgument;
  std::string body;
  if (flags & kPageLengthPrefixed) {
    // Data is split into records of at most kQkfRecordMax bytes, each preceded by its
    // little-endian length; the page header's length then counts these prefixes too.
    for (std::size_t at = 0; at < data.size(); at += kQkfRecordMax) {
      std::size_t n = std::min<std::size_t>(kQkfRecordMax, data.size() - at);
      body.push_back(static_cast<char>(n & 0xFF));
      body.push_back(static_cast<char>(n >> 8));
      body.append(data, at, n);
    }
  } else {
    body = data;
  }
  std::string pageHeader(kQkfPageHeaderSize, '\0');
  put32(pageHeader, 0, static_cast<std::uint32_t>(body.size()));
  put16(pageHeader, 4, flags);
  out_.seekp(0, std::ios::end);
  out_.write(pageHeader.data(), kQkfPageHeaderSize);
  out_.write(body.data(), static_cast<std::streamsize>(body.size()));
  if (!out_) return kWriteFailed;
  ++header_.pageCount;
  // The header is rewritten after each page so that the file on disk carries the new count.
  return writeHeader();
}

int QkfWriter::Close() {
  out_.flush();
  // Taken before close so that a failed flush or any earlier write is reported.
  bool ok = static_cast<bool>(out_);
  out_.close();
  return ok ? ecOK : kWriteFailed;
}

}  // namespace qp::comm
