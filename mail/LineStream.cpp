// Line reader over a message held in memory.
//
// Fill takes the next block and cuts it after its last complete line: after
// the last LF, or, in data that uses lone CRs, after the last CR that is not
// the block's final byte (a CR there may be the first half of a CR LF).  A
// block without any such cut grows by further blocks until it has one or the
// data ends; the data's end always closes the last line.
#include "mail/LineStream.h"

#include <algorithm>
#include <iterator>

#include "mail/MailText.h"

namespace qp {

namespace {

// The end of the last complete line within [From, Last), or npos when none.
std::size_t LastLineEnd(const std::string& Text, std::size_t From, std::size_t Last) {
  for (std::size_t i = Last; i > From; --i)
    if (Text[i - 1] == '\n') return i;
  for (std::size_t i = Last - 1; i > From; --i)
    if (Text[i - 1] == '\r') return i;
  return std::string::npos;
}

}  // namespace

void TLineStream::LoadFromStream(std::istream& Source) {
  Source.clear();
  Source.seekg(0);
  LoadFromString(std::string(std::istreambuf_iterator<char>(Source), std::istreambuf_iterator<char>()));
}

void TLineStream::LoadFromString(std::string Data) {
  data_ = std::move(Data);
  Reset();
}

void TLineStream::Reset() {
  lineIndex_ = -1;
  blockLines_.clear();
  endOfData_ = false;
  position_ = 0;
  sourceExhausted_ = false;
}

void TLineStream::Fill() {
  blockLines_.clear();
  const std::size_t first = position_;
  std::size_t last = first;
  std::size_t cut = std::string::npos;
  while (cut == std::string::npos) {
    // Only the newly taken bytes, and the previous final byte (a CR held
    // back), need looking at.
    const std::size_t from = last > first ? last - 1 : first;
    last = std::min(data_.size(), last + blockSize_);
    sourceExhausted_ = last == data_.size();
    if (sourceExhausted_) {
      cut = last;
      break;
    }
    cut = LastLineEnd(data_, from, last);
  }
  SplitTextLines(std::string_view(data_).substr(first, cut - first), blockLines_);
  position_ = cut;
}

void TLineStream::ReadLine(std::string& Line) {
  ++lineIndex_;
  if (lineIndex_ >= 0 && static_cast<std::size_t>(lineIndex_) < blockLines_.size()) {
    Line = blockLines_[static_cast<std::size_t>(lineIndex_)];
    return;
  }
  while (!sourceExhausted_) {
    Fill();
    lineIndex_ = 0;
    if (!blockLines_.empty()) {
      Line = blockLines_.front();
      return;
    }
  }
  Line = EndMarker;
  endOfData_ = true;
}

std::string TLineStream::ReadLine() {
  std::string line;
  ReadLine(line);
  return line;
}

}  // namespace qp
