// Block-wise line reader over a message stream.
//
// The buffer holds the unread rest of the current block.  A line is handed
// out only when its break has been seen, or at the end of the source; a CR
// that is the buffer's last byte waits for the next block, since it may be
// the first half of a CR LF.  A line longer than the buffer grows it.
#include "mail/MessageLineReader.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qp {

TMessageLineReader::TMessageLineReader(std::istream& Source, std::size_t BlockSize)
    : source_(Source), blockSize_(BlockSize == 0 ? 1 : BlockSize) {
  start_ = source_.tellg();
  if (start_ == std::streampos(-1)) {
    source_.clear();
    start_ = 0;
  }
  buffer_.resize(blockSize_);
}

bool TMessageLineReader::Refill() {
  if (sourceDone_) return false;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    lastStart_ = lastStart_ >= pos_ ? lastStart_ - pos_ : 0;
    pos_ = 0;
  }
  // Room for a whole block: a line longer than the buffer grows it.
  if (buffer_.size() - end_ < blockSize_) buffer_.resize(std::max(buffer_.size() * 2, end_ + blockSize_));
  source_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
  const std::streamsize got = source_.gcount();
  if (source_.bad()) readFailed_ = true;
  if (!source_) sourceDone_ = true;
  end_ += static_cast<std::size_t>(got);
  return got > 0;
}

bool TMessageLineReader::ReadLine(std::string_view& Line) {
  std::size_t scanFrom = pos_;
  for (;;) {
    const char* base = buffer_.data();
    const char* p = base + scanFrom;
    const char* e = base + end_;
    // The first break: an LF, or a CR before it.
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    const char* limit = lf != nullptr ? lf : e;
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(limit - p)));
    p = cr != nullptr ? cr : limit;
    if (p < e && (*p == '\n' || p + 1 < e || sourceDone_)) {
      const std::size_t at = static_cast<std::size_t>(p - base);
      Line = std::string_view(base + pos_, at - pos_);
      lastStart_ = pos_;
      pos_ = at + 1;
      if (*p == '\r' && pos_ < end_ && base[pos_] == '\n') ++pos_;
      return true;
    }
    // No complete line yet: keep what was scanned and read on.
    const std::size_t scanned = static_cast<std::size_t>(p - base) - pos_;
    const bool heldCR = p < e;  // a CR at the end of what the source gave
    if (!Refill() && !heldCR) {
      if (pos_ < end_) {
        Line = std::string_view(buffer_.data() + pos_, end_ - pos_);
        lastStart_ = pos_;
        pos_ = end_;
        return true;
      }
      Line = {};
      endOfData_ = true;
      return false;
    }
    scanFrom = pos_ + scanned;
  }
}

void TMessageLineReader::UnreadLine() {
  pos_ = lastStart_;
  endOfData_ = false;
}

std::string TMessageLineReader::ReadAll() {
  source_.clear();
  source_.seekg(start_);
  return std::string(std::istreambuf_iterator<char>(source_), std::istreambuf_iterator<char>());
}

bool TMessageLineReader::CopyAll(std::ostream& Out) {
  source_.clear();
  source_.seekg(start_);
  if (source_.peek() != std::istream::traits_type::eof()) Out << source_.rdbuf();
  Out.flush();
  return static_cast<bool>(Out);
}

}  // namespace qp
