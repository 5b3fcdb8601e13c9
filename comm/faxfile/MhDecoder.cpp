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

// Eight bytes read from memory as a little-endian number.
std::uint64_t le64(std::uint64_t raw) {
  if constexpr (std::endian::native == std::endian::little) {
    return raw;
  } else {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= ((raw >> (8 * (7 - i))) & 0xFF) << (8 * i);
    return v;
  }
}

// Sets the pixels [from, from + count) of line to black.
void setBlack(std::uint8_t* line, int from, int count) {
  if (count <= 0) return;
  const int last = from + count - 1;
  const int firstByte = from >> 3, lastByte = last >> 3;
  const auto head = static_cast<std::uint8_t>(0xFF >> (from & 7));
  const auto tail = static_cast<std::uint8_t>(0xFF << (7 - (last & 7)));
  if (firstByte == lastByte) {
    line[firstByte] |= head & tail;
    return;
  }
  line[firstByte] |= head;
  for (int i = firstByte + 1; i < lastByte; ++i) line[i] = 0xFF;
  line[lastByte] |= tail;
}

// The state of one page.  The hot loop keeps the bit accumulator, the
// input position, the colour and the line position in locals, so that the
// writes to the line buffer cannot make the compiler reload them.
class PageDecoder {
 public:
  PageDecoder(std::string_view data, MhDecoder::LineSink& sink) : data_(data), sink_(sink) {}

  MhDecodeResult run() {
    const T4CodeBook& book = T4CodeBook::instance();
    const auto* data = reinterpret_cast<const std::uint8_t*>(data_.data());
    const std::size_t size = data_.size();
    std::uint8_t* line = line_.data();
    std::size_t pos = 0;
    std::uint64_t acc = 0;
    int count = 0;   // bits in acc
    int zeros = 0;   // 0 bits seen before the bits now in acc
    bool black = false;
    int pixels = 0;

    auto refill = [&] {
      if (pos + 8 <= size) {
        // Eight bytes at once; only the whole bytes that fit are kept.
        std::uint64_t next;
        std::memcpy(&next, data + pos, 8);
        const int bytes = (63 - count) >> 3;
        next = le64(next) & ((std::uint64_t{1} << (bytes * 8)) - 1);
        acc |= next << count;
        pos += static_cast<std::size_t>(bytes);
        count += bytes * 8;
        return;
      }
      while (count <= 56 && pos < size) {
        acc |= static_cast<std::uint64_t>(data[pos++]) << count;
        count += 8;
      }
    };
    auto consume = [&](int bits) {
      acc = bits >= 64 ? 0 : acc >> bits;
      count -= bits;
    };
    auto endOfLine = [&] {
      endOfLine_(pixels);
      pixels = 0;
      black = false;
    };

    while (!result_.endOfPage && !result_.stopped) {
      if (count < 16) {
        refill();
        if (count == 0) break;
      }
      const T4Decode& entry = book.lookup(black, static_cast<std::uint32_t>(acc));
      if (zeros == 0 && entry.kind != T4Decode::Invalid && entry.length <= count) {
        consume(entry.length);
        if (entry.kind == T4Decode::Eol) {
          endOfLine();
          continue;
        }
        eolsInRow_ = 0;
        // A run that would pass the line buffer is not added.
        if (pixels + entry.run <= kMaxPixels) {
          if (black) setBlack(line, pixels, entry.run);
          pixels += entry.run;
        }
        if (entry.kind == T4Decode::Terminating) black = !black;
        continue;
      }
      // No code matched: a run of 0 bits (fill, then an EOL when a 1
      // follows at least eleven of them) or a bad code.
      const std::uint64_t valid = count >= 64 ? acc : acc & ((std::uint64_t{1} << count) - 1);
      if (valid == 0) {
        zeros += count;  // fill bits running on past what is loaded
        consume(count);
        if (pos >= size) break;
        continue;
      }
      const int leading = std::countr_zero(valid);
      if (zeros + leading >= 11) {
        consume(leading + 1);
        zeros = 0;
        endOfLine();
        continue;
      }
      zeros = 0;
      ++result_.badCodes;
      // Skip the first bit of the failed code and then every 1 bit.
      consume(1);
      while (true) {
        if (count == 0) refill();
        if (count == 0 || (acc & 1) == 0) break;
        consume(1);
      }
      if (count == 0) break;
    }
    return result_;
  }

 private:
  void endOfLine_(int pixels) {
    ++eolsInRow_;
    if (pixels == kFaxStandardWidth || pixels == kFaxWideWidth) {
      ++result_.lines;
      if (!sink_.line(line_.data(), pixels)) result_.stopped = true;
    } else if (pixels > 0) {
      ++result_.droppedLines;
    }
    std::memset(line_.data(), 0, static_cast<std::size_t>((pixels + 7) / 8));
    if (eolsInRow_ >= 3) result_.endOfPage = true;
  }

  std::string_view data_;
  MhDecoder::LineSink& sink_;
  int eolsInRow_ = 0;
  std::array<std::uint8_t, kFaxLineBytes> line_{};
  MhDecodeResult result_;
};

}  // namespace

MhDecodeResult MhDecoder::decode(std::string_view data, LineSink& sink) {
  return PageDecoder(data, sink).run();
}

}  // namespace qp::comm
