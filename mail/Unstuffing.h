// Undoing the transparency of a message in transmission form (the data of
// a RETR reply, or of an SMTP DATA command): the data ends at the line
// holding only "." and every other line that begins with "." has one "."
// too many.  Lines end at CR LF only, as on the wire; a lone CR or LF is
// data.
//
// The post office stores a message file in transmission form (the data as
// it came, with bare CR and LF line ends made CR LF and the lines they
// began stuffed, as the local POP3 server sends it): the ISP poller's
// retrieved file and the SMTP server's spool file alike.  Both parse it
// through TUnstuffedFileStream, which unstuffs block by block, so every
// part of the message is read as the sender wrote it and the message is
// never held whole for it.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

namespace qp {

// The unstuffing as a state carried from one piece of the data to the next.
class TDotUnstuffer {
 public:
  // Appends the unstuffed text of data to out, up to the end line.
  void Feed(std::string_view data, std::string& out);
  // The end line has been seen: nothing after it is message text.
  bool Ended() const { return ended_; }

 private:
  enum class State { kLineStart, kDot, kDotCr, kText, kTextCr };
  State state_ = State::kLineStart;
  bool ended_ = false;
};

// The whole unstuffing of the stored reply of a RETR.
std::string UnstuffRetrieved(const std::string& wire);

// The unstuffed message of a retrieved file, read block by block.  It can
// tell its position and go back to its start, which is all the parser asks.
class TUnstuffedFileBuf : public std::streambuf {
 public:
  // Raises std::ios_base::failure when the file cannot be opened.
  explicit TUnstuffedFileBuf(const std::string& fileName);

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::ifstream file_;
  TDotUnstuffer unstuffer_;
  std::string block_;
  std::string text_;
  std::uint64_t handedOut_ = 0;  // bytes of the text before the current piece
};

class TUnstuffedFileStream : public std::istream {
 public:
  explicit TUnstuffedFileStream(const std::string& fileName) : std::istream(nullptr), buf_(fileName) {
    rdbuf(&buf_);
  }

 private:
  TUnstuffedFileBuf buf_;
};

}  // namespace qp
