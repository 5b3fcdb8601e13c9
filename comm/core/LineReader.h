// TLineReader: reads text lines from a stream it owns, 4096 bytes at a time.
// A line ends at CR LF, at a single CR or at a single LF; a CR that ends one
// chunk and the LF that begins the next end one line only.  A ^Z that ends
// a chunk is dropped (the old end-of-text mark).
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace qp::comm {

class TLineReader {
 public:
  explicit TLineReader(std::unique_ptr<std::istream> stream);

  // The next line without its end-of-line characters; false at the end.
  bool ReadLine(std::string& line);

  std::uint64_t BytesRead() const { return bytesRead_; }
  std::uint64_t StreamSize() const { return streamSize_; }

 private:
  static constexpr std::size_t kChunkSize = 4096;

  bool Fill();

  std::unique_ptr<std::istream> stream_;
  std::array<char, kChunkSize + 1> buffer_{};
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  bool endOfStream_ = false;
  bool skipLineFeed_ = false;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t streamSize_ = 0;
};

}  // namespace qp::comm
