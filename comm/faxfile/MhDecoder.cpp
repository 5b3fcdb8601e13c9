// Modified Huffman decoder (see MhDecoder.h).  The bits wait in a 64-bit
// accumulator, the next bit of the stream in bit 0, and each code is found
// with one lookup of the next 13 bits.
#include "comm/faxfile/MhDecoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "comm/faxfile/T4Codes.h"

namespace qp::comm {
namespace {

constexpr int kMaxPixels = kFaxLineBytes * 8;

// Sets the pixels [from, from + count) of line to black.
void setBlack(std::uint8_t* line, int from, int count) {
  int end = from + count;
  while (from < end && (from & 7) != 0) {
    line[from >> 3] |= static_cast<std::uint8_t>(0x80 >> (from & 7));
    ++from;
  }
  int wholeBytes = (end - from) >> 3;
  if (wholeBytes > 0) {
    std::memset(line + (from >> 3), 0xFF, static_cast<std::size_t>(wholeBytes));
    from += wholeBytes * 8;
  }
  while (from < end) {
    line[from >> 3] |= static_cast<std::uint8_t>(0x80 >> (from & 7));
    ++from;
  }
}

class PageDecoder {
 public:
  PageDecoder(std::string_view data, MhDecoder::LineSink& sink) : data_(data), sink_(sink) {}

  MhDecodeResult run() {
    const T4CodeBook& book = T4CodeBook::instance();
    while (!result_.endOfPage && !result_.stopped) {
      refill();
      if (count_ == 0) break;
      const T4Decode& entry = book.lookup(black_, static_cast<std::uint32_t>(acc_));
      if (zeros_ == 0 && entry.kind != T4Decode::Invalid && entry.length <= count_) {
        consume(entry.length);
        code(entry);
      } else if (!zerosOrBadCode()) {
        break;
      }
    }
    return result_;
  }

 private:
  void refill() {
    while (count_ <= 56 && pos_ < data_.size()) {
      acc_ |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_++])) << count_;
      count_ += 8;
    }
  }

  void consume(int bits) {
    acc_ = bits >= 64 ? 0 : acc_ >> bits;
    count_ -= bits;
  }

  void code(const T4Decode& entry) {
    if (entry.kind == T4Decode::Eol) return endOfLine();
    eolsInRow_ = 0;
    addRun(entry.run);
    if (entry.kind == T4Decode::Terminating) black_ = !black_;
  }

  // Handles what no table entry matched: a run of 0 bits (fill, then an
  // EOL when a 1 follows at least eleven of them) or a bad code.  Returns
  // false when the data ends.
  bool zerosOrBadCode() {
    std::uint64_t valid = count_ >= 64 ? acc_ : acc_ & ((std::uint64_t{1} << count_) - 1);
    if (valid == 0) {
      zeros_ += count_;  // fill bits running on past what is loaded
      consume(count_);
      return pos_ < data_.size();
    }
    int leading = std::countr_zero(valid);
    if (zeros_ + leading >= 11) {
      consume(leading + 1);
      zeros_ = 0;
      endOfLine();
      return true;
    }
    zeros_ = 0;
    ++result_.badCodes;
    // Skip the first bit of the failed code and then every 1 bit.
    consume(1);
    refill();
    while (count_ > 0 && (acc_ & 1) != 0) {
      consume(1);
      if (count_ == 0) refill();
    }
    return count_ > 0;
  }

  void addRun(int run) {
    if (pixels_ + run > kMaxPixels) return;
    if (black_) setBlack(line_.data(), pixels_, run);
    pixels_ += run;
  }

  void endOfLine() {
    ++eolsInRow_;
    if (pixels_ == kFaxStandardWidth || pixels_ == kFaxWideWidth) {
      ++result_.lines;
      if (!sink_.line(line_.data(), pixels_)) result_.stopped = true;
    } else if (pixels_ > 0) {
      ++result_.droppedLines;
    }
    std::memset(line_.data(), 0, static_cast<std::size_t>((pixels_ + 7) / 8));
    pixels_ = 0;
    black_ = false;
    if (eolsInRow_ >= 3) result_.endOfPage = true;
  }

  std::string_view data_;
  MhDecoder::LineSink& sink_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  int count_ = 0;
  int zeros_ = 0;  // 0 bits seen before the bits now in the accumulator
  bool black_ = false;
  int pixels_ = 0;
  int eolsInRow_ = 0;
  std::array<std::uint8_t, kFaxLineBytes> line_{};
  MhDecodeResult result_;
};

}  // namespace

MhDecodeResult MhDecoder::decode(std::string_view data, LineSink& sink) {
  return PageDecoder(data, sink).run();
}

}  // namespace qp::comm
