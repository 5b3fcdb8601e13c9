// Chunked line reader over an owned stream.
#include "comm/core/LineReader.h"

namespace qp::comm {

namespace {
constexpr char kEndOfText = 26;
}

TLineReader::TLineReader(std::unique_ptr<std::istream> stream) : stream_(std::move(stream)) {
  stream_->seekg(0, std::ios::end);
  auto size = stream_->tellg();
  streamSize_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  // Clearing undoes any failure of the size probe, so that the seek back and the first Fill still
  // read.
  stream_->clear();
  stream_->seekg(0, std::ios::beg);
  Fill();
}

bool TLineReader::Fill() {
  position_ = 0;
  length_ = 0;
  if (endOfStream_) return false;
  stream_->read(buffer_.data(), kChunkSize);
  length_ = static_cast<std::size_t>(stream_->gcount());
  bytesRead_ += length_;
  if (length_ < kChunkSize) endOfStream_ = true;
  // Only a chunk's last byte is checked for ^Z; it still counts in BytesRead.
  if (length_ > 0 && buffer_[length_ - 1] == kEndOfText) --length_;
  buffer_[length_] = '\0';
  return length_ > 0;
}

bool TLineReader::ReadLine(std::string& line) {
  line.clear();
  bool any = false;
  while (true) {
    if (position_ >= length_ && !Fill()) return any;
    char c = buffer_[position_++];
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (c == '\n') continue;
    }
    any = true;
    if (c == '\r') {
      // skipLineFeed_ survives across Fill and across calls, so "a\r" ending one chunk and "\nb"
      // starting the next give "a" and "b", with no empty line between.
      skipLineFeed_ = true;
      return true;
    }
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace qp::comm
