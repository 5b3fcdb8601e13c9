// The data of a RETR or TOP reply: the stored message file streamed through
// the transmission-form normaliser, so whatever the file holds (bare CR or
// LF line ends, "." lines inside the text, no end line) the client gets one
// whole, valid multi-line reply that ends where the message ends, and its
// size is the one the listing gave.
#pragma once

#include <cstddef>
#include <istream>
#include <string_view>

#include "base/QelSocket.h"

namespace qp {

// Where a TOP reply stops in normalised text: after the header, its blank
// line and the first n body lines.  A text without a blank line after its
// header never stops.
class TTopCut {
 public:
  explicit TTopCut(int bodyLines) : left_(bodyLines) {}
  // The length of the part of piece that is sent; npos when all of it is
  // and the reply goes on.
  std::size_t Scan(std::string_view piece);

 private:
  long left_;
  bool inHeader_ = true;
  std::size_t lineLength_ = 0;
};

// Sends the message of file: all of it (topLines < 0) or as TOP with
// topLines body lines, then the end line.  Raises EPOPError when the
// connection is lost on the way, std::ios_base::failure when the file
// cannot be read.
void SendStoredMessage(TQelSocket& socket, std::istream& file, int topLines);

}  // namespace qp
