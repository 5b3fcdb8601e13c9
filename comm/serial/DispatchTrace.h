// The port's two recorders.  The character trace keeps the last TraceMax
// bytes received ("R") and transmitted ("T") and writes them as text; the
// dispatch log keeps timed entries (reads, writes, events delivered) in a
// circular byte buffer, dropping the oldest when a new one does not fit.
// Both write their files with CR LF line ends, in hex form on request
// (bytes outside 33..126 as [hh]) or decimal form (outside 32..126 as [d]).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qp::comm {

inline constexpr std::int64_t kMaxTraceEntries = 4000000;
inline constexpr std::size_t kLogEntryHeaderSize = 16;

// Appends the text form of bytes to out, starting a new line (with indent
// blanks) where the line would pass 78 characters.  lineLength is the
// running length of the current line.
void AppendTraceText(std::string& out, std::string_view bytes, bool inHex, std::size_t& lineLength,
                     std::size_t indent);

class TTraceRecorder {
 public:
  // Starts a new trace of the given number of entries (more than 4000000:
  // -1002; 0 leaves tracing off with nothing to record).
  int Init(std::int64_t entries);
  void Clear();
  void Abort();
  void Start() { on_ = !entries_.empty(); }
  void Stop() { on_ = false; }
  bool On() const { return on_; }
  bool Allocated() const { return !entries_.empty(); }

  void Add(char kind, char c);
  void Add(char kind, std::string_view bytes);

  // Writes the trace (appending to an existing file when asked) and frees
  // it; nothing recorded writes no file.  0 or minus the I/O error.
  int Dump(const std::filesystem::path& file, bool inHex, bool append);

 private:
  std::vector<std::uint8_t> entries_;  // kind, character pairs
  std::size_t index_ = 0;
  bool wrapped_ = false;
  bool on_ = false;
};

class TDispatchLog {
 public:
  // A new log of the given size in bytes.
  int Init(std::int64_t size);
  void Clear();
  void Abort();
  void Start() { on_ = !buffer_.empty(); }
  void Stop() { on_ = false; }
  bool On() const { return on_; }
  bool Allocated() const { return !buffer_.empty(); }

  // Adds an entry; data that would not fit even in an empty log is cut.
  void Add(std::uint8_t kind, std::uint8_t subKind, std::uint32_t milliseconds, std::uint32_t value,
           std::string_view data = {});
  std::size_t EntryCount() const { return entryCount_; }

  int Dump(const std::filesystem::path& file, bool inHex, bool append);

 private:
  void DropOldest();
  void Put(const void* bytes, std::size_t length);
  void Get(std::size_t& position, void* bytes, std::size_t length) const;

  std::vector<std::uint8_t> buffer_;
  std::size_t readPos_ = 0;
  std::size_t writePos_ = 0;
  std::size_t used_ = 0;
  std::size_t entryCount_ = 0;
  bool on_ = false;
};

// Kinds of dispatch log entries.
enum : std::uint8_t {
  kLogRead = 1,
  kLogWrite = 2,
  kLogEvent = 3,
  kLogStatus = 4,
  kLogDeviceError = 5,
};

}  // namespace qp::comm
