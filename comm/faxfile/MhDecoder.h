// Modified Huffman (T.4 one-dimensional) decoder for one page of coded
// data, least significant bit first in each byte.  Lines are delimited by
// EOL codes (eleven or more 0 bits, fill included, then a 1); a line closed
// by an EOL is handed on when it holds exactly 1728 or 2048 pixels, any
// other is dropped.  Three EOL codes in a row with no run between them end
// the page, and so does the end of the data: a last line that no EOL closed
// is dropped.  A bit sequence that is no code counts as a bad code; the
// decoder then skips the 1 bits up to the next 0 bit and goes on.
#pragma once

#include <cstdint>
#include <string_view>

namespace qp::comm {

inline constexpr int kFaxLineBytes = 512;  // longest line the decoder holds
inline constexpr int kFaxStandardWidth = 1728;
inline constexpr int kFaxWideWidth = 2048;

struct MhDecodeResult {
  int lines = 0;          // lines handed on
  int droppedLines = 0;   // lines closed by an EOL but of the wrong width
  int badCodes = 0;
  bool endOfPage = false; // three EOL codes in a row were seen
  bool stopped = false;   // the line sink asked to stop
};

class MhDecoder {
 public:
  // Receives each good line: its bits and its width in pixels; returns
  // false to stop decoding.
  class LineSink {
   public:
    virtual ~LineSink() = default;
    virtual bool line(const std::uint8_t* bits, int width) = 0;
  };

  MhDecodeResult decode(std::string_view data, LineSink& sink);
};

}  // namespace qp::comm
