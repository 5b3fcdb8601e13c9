// TQkFaxUnpacker (see QkFaxUnpacker.h).
#include "comm/faxfile/QkFaxUnpacker.h"

#include <filesystem>

#include "comm/core/ErrorRoutines.h"
#include "comm/faxfile/QkfFile.h"

namespace qp::comm {
namespace {

// Same length and equal letter by letter after lower-casing each byte.
bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

TQkFaxUnpacker::TQkFaxUnpacker() = default;

void TQkFaxUnpacker::SetInFileName(const std::string& name) {
  // Writing the same name again, in any letter case, keeps the output name, even one set by hand.
  if (sameNameIgnoringCase(name, inFileName_)) return;
  inFileName_ = name;
  std::filesystem::path path(name);
  // Only the last extension goes: "page.fax.qkf" becomes "page.fax"; a name without one is used as
  // it is.
  outFileName_ = path.has_extension() ? path.replace_extension().string() : name;
}

// A fresh unpacker per operation, so property changes take effect at the next call; with Scaling
// off the factors stay at 1.
FaxUnpacker TQkFaxUnpacker::makeUnpacker() {
  FaxUnpacker unpacker;
  if (Options.contains(TUnpackerOption::uoYield)) unpacker.SetUnpackOptions(ufYield);
  if (Options.contains(TUnpackerOption::uoAbort)) unpacker.SetUnpackOptions(ufAbort);
  if (AutoScaleMode == TAutoScaleMode::asDoubleHeight) unpacker.SetUnpackOptions(ufDoubleHeight);
  if (AutoScaleMode == TAutoScaleMode::asHalfWidth) unpacker.SetUnpackOptions(ufHalfWidth);
  if (WhitespaceCompression) {
    // An invalid From/To pair is reported through CheckErrorCode before any file is read.
    CheckErrorCode(this, unpacker.SetBlankLineCompression(WhitespaceFrom, WhitespaceTo));
  }
  if (Scaling) unpacker.SetScaling(horizMult_, horizDiv_, vertMult_, vertDiv_);
  if (OnOutputLine) {
    // The event returns nothing, so the wrapper returns 0 and a line event can never stop
    // unpacking.
    unpacker.SetLineCallback([this](const std::uint8_t* data, int length, bool end) {
      OnOutputLine(data, length, end);
      return 0;
    });
  }
  if (OnStatus) unpacker.SetStatusCallback(OnStatus);
  return unpacker;
}

int TQkFaxUnpacker::NumPages() {
  QkfFileHeader header;
  // Each call opens and reads the file afresh.
  CheckErrorCode(this, ReadFaxHeader(inFileName_, header));
  return header.pageCount;
}

std::uint16_t TQkFaxUnpacker::firstPageFlags() {
  QkfPageHeader page;
  // A file with no pages fails here, since page 1 is out of range.
  CheckErrorCode(this, ReadPageHeader(inFileName_, 1, page));
  return page.flags;
}

bool TQkFaxUnpacker::PageFine() { return firstPageFlags() & kPageFine; }
bool TQkFaxUnpacker::PageWide() { return firstPageFlags() & kPageWide; }

void TQkFaxUnpacker::UnpackPage(int page) {
  FaxUnpacker unpacker = makeUnpacker();
  CheckErrorCode(this, unpacker.UnpackPage(inFileName_, page));
}

FaxBitmap TQkFaxUnpacker::UnpackPageToBitmap(int page) {
  FaxUnpacker unpacker = makeUnpacker();
  FaxBitmap bitmap;
  CheckErrorCode(this, unpacker.UnpackPageToBitmap(inFileName_, page, bitmap));
  return bitmap;
}

}  // namespace qp::comm
