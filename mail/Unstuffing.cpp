// Unstuffing messages in transmission form, whole or block by block.
#include "mail/Unstuffing.h"

namespace qp {

void TDotUnstuffer::Feed(std::string_view data, std::string& out) {
  // Once the end line is seen, the remaining bytes of this piece and of any later Feed are
  // dropped.
  for (std::size_t i = 0; i < data.size() && !ended_; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::kLineStart:
        // A dot at the start of a line is held back and not written.
        if (c == '.') {
          state_ = State::kDot;  // the stuffing dot, or the end line's
          continue;
        }
        break;
      // A byte other than CR after the held dot falls through: the dot is dropped as stuffing and
      // the byte is written. For example, "..x" gives ".x".
      case State::kDot:
        if (c == '\r') {
          state_ = State::kDotCr;
          continue;
        }
        break;
      case State::kDotCr:
        if (c == '\n') {
          ended_ = true;
          continue;
        }
        // ".\r" followed by anything but LF is not the end line: the dot is dropped, the held CR
        // is written, then the byte.
        out.push_back('\r');
        break;
      case State::kText:
      case State::kTextCr:
        break;
    }
    out.push_back(c);
    // Only CR LF starts a new line. A bare LF stays inside the line, so "a\n.b" keeps its dot.
    if (c == '\n' && state_ == State::kTextCr)
      state_ = State::kLineStart;
    else
      state_ = c == '\r' ? State::kTextCr : State::kText;
  }
}

// Without an end line the whole input is unstuffed.
std::string UnstuffRetrieved(const std::string& wire) {
  std::string out;
  out.reserve(wire.size());
  TDotUnstuffer unstuffer;
  unstuffer.Feed(wire, out);
  return out;
}

// Binary mode keeps CR LF bytes unchanged for the unstuffer.
TUnstuffedFileBuf::TUnstuffedFileBuf(const std::string& fileName) : file_(fileName, std::ios::binary) {
  if (!file_) throw std::ios_base::failure("Cannot open file " + fileName);
  block_.resize(kBlockSize);
}

TUnstuffedFileBuf::int_type TUnstuffedFileBuf::underflow() {
  if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The finished piece is added to the count before it is discarded, so the position told stays
  // continuous.
  handedOut_ += text_.size();
  text_.clear();
  // A block can yield no text, for example when it ends on a held "." or CR, so reading goes on
  // until text appears, the end line is seen, or the file runs out.
  while (text_.empty() && !unstuffer_.Ended() && file_) {
    file_.read(block_.data(), static_cast<std::streamsize>(block_.size()));
    unstuffer_.Feed(std::string_view(block_.data(), static_cast<std::size_t>(file_.gcount())), text_);
  }
  // An empty result means the end line was seen or the file was exhausted; the get area is cleared
  // so the next call comes back here.
  if (text_.empty()) {
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }
  setg(text_.data(), text_.data(), text_.data() + text_.size());
  return traits_type::to_int_type(*gptr());
}

TUnstuffedFileBuf::pos_type TUnstuffedFileBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode which) {
  // Only the position can be told: the text is not read again from a middle.
  if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::in)) return pos_type(off_type(-1));
  // The position is the bytes handed out in earlier pieces plus the offset inside the current one.
  const std::uint64_t inPiece = gptr() == nullptr ? 0 : static_cast<std::uint64_t>(gptr() - eback());
  return pos_type(static_cast<off_type>(handedOut_ + inPiece));
}

TUnstuffedFileBuf::pos_type TUnstuffedFileBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  // Back to the start only.
  if (pos != pos_type(0) || !(which & std::ios_base::in)) return pos_type(off_type(-1));
  // The end-of-file state left by reading must be cleared, or seekg would fail.
  file_.clear();
  file_.seekg(0);
  if (!file_) return pos_type(off_type(-1));
  // A fresh unstuffer restarts the line state and clears any end line seen.
  unstuffer_ = TDotUnstuffer();
  text_.clear();
  handedOut_ = 0;
  // An empty get area makes the next read call underflow, which reads from the file start.
  setg(nullptr, nullptr, nullptr);
  return pos_type(0);
}

}  // namespace qp
