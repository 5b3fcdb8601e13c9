// TLineStream: hands out the lines of a message held in memory, one at a
// time, splitting the data block by block (16384 bytes) rather than all at
// once.  A line ends at CR LF, at a lone CR or at a lone LF; the line break is
// not part of the line.  After the last line ReadLine yields the end marker
// (four characters of code 255) and sets EndOfData.
//
// Every byte of the data reaches a line: the last line needs no line break,
// and a line longer than a block is returned whole.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "mail/MailTypes.h"

namespace qp {

class TLineStream {
 public:
  // The line ReadLine yields after the data's last line.
  static inline const std::string EndMarker = std::string(4, '\xFF');

  TLineStream() = default;

  // Replaces the data by the whole of Source from its start, and rewinds.
  void LoadFromStream(std::istream& Source);
  // Replaces the data, and rewinds.
  void LoadFromString(std::string Data);
  // The whole data, as loaded.
  const std::string& Data() const { return data_; }

  // Back to the first line.
  void Reset();
  // The next line, or EndMarker (and EndOfData set) after the last one.
  void ReadLine(std::string& Line);
  std::string ReadLine();
  // Splits the next block of the data into BlockLines.
  void Fill();

  bool EndOfData() const { return endOfData_; }
  bool SourceExhausted() const { return sourceExhausted_; }
  int LineIndex() const { return lineIndex_; }
  const TStringList& BlockLines() const { return blockLines_; }
  std::size_t BlockSize() const { return blockSize_; }
  void SetBlockSize(std::size_t Value) { blockSize_ = Value == 0 ? 1 : Value; }
  std::size_t Position() const { return position_; }

 private:
  std::string data_;
  std::size_t position_ = 0;
  TStringList blockLines_;
  int lineIndex_ = -1;
  std::size_t blockSize_ = 16384;
  bool endOfData_ = false;
  bool sourceExhausted_ = false;
};

}  // namespace qp
