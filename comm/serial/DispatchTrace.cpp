// Character trace and dispatch log of a port, and their text files.
#include "comm/serial/DispatchTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"

namespace qp::comm {

namespace {

// The width AppendTraceText wraps at: a character's text that would take the current line past 78
// characters starts a new line instead.
constexpr std::size_t kMaxLineLength = 78;
// Dump treats each log line as already this long when its data column begins, and indents the
// data's continuation lines by this many blanks so they stay under the Data heading.
constexpr std::size_t kLogDataIndent = 45;
// Init caps any larger request at this many bytes, so a size of 20000000 allocates 16000000.
constexpr std::int64_t kMaxLogSize = 16000000;

// The fixed record written in front of each entry's data in the circular buffer; dataLength is
// what lets DropOldest and Dump find where the entry ends and the next header begins.
struct LogHeader {
  std::uint8_t kind;
  std::uint8_t subKind;
  std::uint16_t reserved;
  std::uint32_t milliseconds;
  std::uint32_t value;
  std::uint32_t dataLength;
};
static_assert(sizeof(LogHeader) == kLogEntryHeaderSize);

// Printable bytes appear as themselves and all others in brackets; hex mode also brackets the
// space, so 0x20 gives "[20]" in hex but " " in decimal, and 10 gives "[0A]" or "[10]".
std::string CharText(unsigned char c, bool inHex) {
  unsigned char first = inHex ? 33 : 32;
  if (c >= first && c <= 126) return std::string(1, static_cast<char>(c));
  // Eight bytes hold the longest form, "[255]", with its terminating null.
  char text[8];
  if (inHex) {
    std::snprintf(text, sizeof text, "[%02X]", c);
  } else {
    std::snprintf(text, sizeof text, "[%u]", c);
  }
  return text;
}

// Writes text to the file, replacing or appending; 0 or minus the error.
int WriteTextFile(const std::filesystem::path& file, const std::string& text, bool append) {
  // Binary mode keeps the CR LF line ends exactly as built; append adds to an existing file and
  // otherwise the file is replaced.
  std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  // When the stream fails without setting errno, ecAccessDenied is returned instead of 0 so the
  // failure is not lost.
  if (!out) return errno != 0 ? -errno : ecAccessDenied;
  out << text;
  out.flush();
  if (!out) return ecDeviceWrite;
  return 0;
}

std::string KindHeader(char kind) {
  if (kind == 'R') return "Receive: ";
  if (kind == 'T') return "Transmit: ";
  // Any other kind shows its own character, so a kind of 'X' gives "Special-X: ".
  return std::string("Special-") + kind + ": ";
}

const char* StatusKindText(std::uint32_t kind) {
  static const char* const kTexts[] = {"(Not active)",          "(Modem status)",
                                       "(Line status)",         "(Output buffer free)",
                                       "(Output buffer used)",  "(Output sent)"};
  // A subKind of 6 or more falls back to the "(Not active)" text.
  return kind < 6 ? kTexts[kind] : kTexts[0];
}

}  // namespace

void AppendTraceText(std::string& out, std::string_view bytes, bool inHex, std::size_t& lineLength,
                     std::size_t indent) {
  for (unsigned char c : bytes) {
    std::string text = CharText(c, inHex);
    // For example, at line length 76 the four-character "[0A]" would reach 80, so the line is
    // broken before it and the text starts the new line.
    if (lineLength + text.size() > kMaxLineLength) {
      out += "\r\n";
      out.append(indent, ' ');
      // The new line already holds the indent blanks, so they count toward its length.
      lineLength = indent;
    }
    out += text;
    lineLength += text.size();
  }
}

// --- character trace ------------------------------------------------------

int TTraceRecorder::Init(std::int64_t entries) {
  // The limit is checked before Abort, so a rejected request leaves the current trace as it was.
  if (entries > kMaxTraceEntries) return ecBadArgument;
  Abort();
  if (entries <= 0) return 0;  // nothing to record into
  // Each entry takes two bytes, the kind and then the character, so the buffer length and index_
  // stay even and index_ + 1 is always in range.
  entries_.assign(static_cast<std::size_t>(entries) * 2, 0);
  on_ = true;
  return 0;
}

void TTraceRecorder::Clear() {
  index_ = 0;
  wrapped_ = false;
}

void TTraceRecorder::Abort() {
  entries_.clear();
  entries_.shrink_to_fit();
  on_ = false;
  Clear();
}

void TTraceRecorder::Add(char kind, char c) {
  if (!on_ || entries_.empty()) return;
  entries_[index_] = static_cast<std::uint8_t>(kind);
  entries_[index_ + 1] = static_cast<std::uint8_t>(c);
  index_ += 2;
  // Once wrapped, the oldest pair is the one at index_, the next to be overwritten; Dump relies on
  // wrapped_ to start there and to take the whole buffer.
  if (index_ >= entries_.size()) {
    index_ = 0;
    wrapped_ = true;
  }
}

void TTraceRecorder::Add(char kind, std::string_view bytes) {
  for (char c : bytes) Add(kind, c);
}

int TTraceRecorder::Dump(const std::filesystem::path& file, bool inHex, bool append) {
  on_ = false;
  // count is in bytes. A 10-byte buffer that never wrapped, with index_ 6, dumps positions 0, 2
  // and 4; once wrapped with index_ 4, it dumps 4, 6, 8, 0 and 2.
  std::size_t count = wrapped_ ? entries_.size() : index_;
  if (count == 0) {
    Abort();
    return 0;
  }
  std::size_t start = wrapped_ ? index_ : 0;
  std::string text;
  std::size_t lineLength = 0;
  int kind = -1;
  for (std::size_t n = 0; n < count; n += 2) {
    std::size_t at = (start + n) % entries_.size();
    // A header is written whenever the kind changes, so consecutive received and transmitted bytes
    // appear as separate blocks.
    if (entries_[at] != kind) {
      if (kind != -1) text += "\r\n\r\n";
      kind = entries_[at];
      text += KindHeader(static_cast<char>(kind)) + "\r\n";
      lineLength = 0;
    }
    // Characters are passed one at a time because the kind can change between any two entries.
    AppendTraceText(text, std::string_view(reinterpret_cast<const char*>(&entries_[at + 1]), 1),
                    inHex, lineLength, 0);
  }
  text += "\r\n";
  int result = WriteTextFile(file, text, append);
  // The trace is freed whether or not the write succeeded, so Start cannot resume it and a new
  // Init is needed.
  Abort();
  return result;
}

// --- dispatch log -----------------------------------------------------------

int TDispatchLog::Init(std::int64_t size) {
  Abort();
  if (size <= 0) return 0;
  // Init has already called Abort, so any earlier entries are discarded.
  buffer_.assign(static_cast<std::size_t>(std::min(size, kMaxLogSize)), 0);
  on_ = true;
  return 0;
}

void TDispatchLog::Clear() {
  readPos_ = writePos_ = used_ = entryCount_ = 0;
}

void TDispatchLog::Abort() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  on_ = false;
  Clear();
}

// Callers must have made room first: bytes wrap around the end of the buffer and overwrite
// whatever is there, and used_ counts the bytes now held.
void TDispatchLog::Put(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    buffer_[writePos_] = p[i];
    writePos_ = (writePos_ + 1) % buffer_.size();
  }
  used_ += length;
}

// Advances only the caller's position, so successive calls read a header and then its data, while
// readPos_ is left unchanged.
void TDispatchLog::Get(std::size_t& position, void* bytes, std::size_t length) const {
  auto* p = static_cast<std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    p[i] = buffer_[position];
    position = (position + 1) % buffer_.size();
  }
}

// The header at readPos_ gives the data length, and the whole entry, header and data, is released.
void TDispatchLog::DropOldest() {
  LogHeader header{};
  std::size_t position = readPos_;
  Get(position, &header, sizeof header);
  std::size_t entrySize = sizeof header + header.dataLength;
  readPos_ = (readPos_ + entrySize) % buffer_.size();
  used_ -= entrySize;
  --entryCount_;
}

void TDispatchLog::Add(std::uint8_t kind, std::uint8_t subKind, std::uint32_t milliseconds,
                       std::uint32_t value, std::string_view data) {
  // A buffer smaller than one header can hold no entry at all, so nothing is recorded.
  if (!on_ || buffer_.size() < sizeof(LogHeader)) return;
  // An entry larger than the whole log keeps only the data that fits.
  std::size_t room = buffer_.size() - sizeof(LogHeader);
  // With a 100-byte log there are 84 bytes of room, so 200 bytes of data are cut to their first
  // 84.
  if (data.size() > room) data = data.substr(0, room);
  std::size_t entrySize = sizeof(LogHeader) + data.size();
  while (used_ + entrySize > buffer_.size() && entryCount_ > 0) DropOldest();
  LogHeader header{kind, subKind, 0, milliseconds, value, static_cast<std::uint32_t>(data.size())};
  Put(&header, sizeof header);
  Put(data.data(), data.size());
  ++entryCount_;
}

int TDispatchLog::Dump(const std::filesystem::path& file, bool inHex, bool append) {
  on_ = false;
  // With no entries, no file is written and the log is freed.
  if (entryCount_ == 0) {
    Abort();
    return 0;
  }
  std::string text = "Time      Kind      SubKind       Value     Data\r\n";
  text += "--------  --------  ------------  --------  ----\r\n";
  // A local position walks the entries from the oldest to the newest without consuming them.
  std::size_t position = readPos_;
  for (std::size_t n = 0; n < entryCount_; ++n) {
    LogHeader header{};
    Get(position, &header, sizeof header);
    std::string data(header.dataLength, '\0');
    Get(position, data.data(), data.size());
    char line[128];
    // The kind and subKind are turned into names through ErrorText at offsets 15001 and 15100; the
    // value is printed in hex.
    std::snprintf(line, sizeof line, "%08u  %-8s  %-12s  %08x  ", header.milliseconds,
                  ErrorText(15001 + header.kind).c_str(), ErrorText(15100 + header.subKind).c_str(),
                  header.value);
    text += line;
    std::size_t lineLength = kLogDataIndent;
    AppendTraceText(text, data, inHex, lineLength, kLogDataIndent);
    // Status entries get a text for their subKind after the data.
    if (header.kind == kLogStatus) text += StatusKindText(header.subKind);
    text += "\r\n";
  }
  int result = WriteTextFile(file, text, append);
  Abort();
  return result;
}

}  // namespace qp::comm
