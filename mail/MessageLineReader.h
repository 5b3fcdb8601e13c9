// TMessageLineReader: the parser's line reader.  It reads a message from its
// source stream block by block and hands out one line at a time as a view
// into its buffer, so a message is never copied into memory whole.  A line
// ends at CR LF, at a lone CR or at a lone LF; the break is not part of the
// line.  The last line needs no break, a line may be of any length, and no
// line content (four bytes of code 255 included) is ever mistaken for the
// end of the data: the end is reported by ReadLine returning false.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace qp {

class TMessageLineReader {
 public:
  // Reads Source from its current position, which ReadAll returns to.
  explicit TMessageLineReader(std::istream& Source, std::size_t BlockSize = 65536);
  TMessageLineReader(const TMessageLineReader&) = delete;
  TMessageLineReader& operator=(const TMessageLineReader&) = delete;

  // The next line; false (and Line empty) after the last one.  The view
  // stays valid until the next call of ReadLine or UnreadLine.
  bool ReadLine(std::string_view& Line);
  // Makes the next ReadLine return the line just read once more.
  void UnreadLine();
  bool EndOfData() const { return endOfData_; }
  // True when the source stream failed while reading (not its plain end).
  bool ReadFailed() const { return readFailed_; }

  // The whole source from where reading began, read again from the stream.
  std::string ReadAll();
  // The same written to Out block by block; false when Out failed.
  bool CopyAll(std::ostream& Out);

 private:
  // Moves the unread bytes to the front and reads more; false when the
  // source has nothing more.
  bool Refill();

  std::istream& source_;
  std::streampos start_;
  std::string buffer_;
  std::size_t blockSize_;
  std::size_t pos_ = 0;   // first unread byte
  std::size_t end_ = 0;   // end of the bytes in the buffer
  std::size_t lastStart_ = 0;
  bool sourceDone_ = false;
  bool endOfData_ = false;
  bool readFailed_ = false;
};

}  // namespace qp
