// The unpacker: decodes the pages of a QKF file into raster lines, handed
// one at a time to a line callback or gathered into a bitmap.  Options
// shape the output: double height and half width for standard-resolution
// pages, blank-line compression, and scaling of the bitmap.  With the yield
// option the unpacker serves the thread's window messages every 16 lines
// and stops with ecGotQuitMsg when the quit message comes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "comm/faxfile/FaxBitmap.h"
#include "comm/faxfile/QkfFile.h"

namespace qp::comm {

// Unpacker options.
inline constexpr std::uint32_t ufYield = 1;
inline constexpr std::uint32_t ufDoubleHeight = 2;
inline constexpr std::uint32_t ufHalfWidth = 4;
inline constexpr std::uint32_t ufAbort = 8;

// Most lines decoded from one page; a fax page has a few thousand at most
// (an A4 page at fine resolution about 2,300), and decoding stops there.
inline constexpr int kMaxPageLines = 4096;

class FaxUnpacker {
 public:
  // Receives each output line: its bits, its length in bytes, and whether
  // it ends the page (the last call of a page has no bits and length 0).
  // A negative result stops the unpacking with that code.
  using LineCallback = std::function<int(const std::uint8_t* data, int length, bool endOfPage)>;
  // Receives progress: the page and the lines decoded so far.
  using StatusCallback = std::function<void(int page, int lines)>;

  explicit FaxUnpacker(LineCallback onLine = {});

  void SetLineCallback(LineCallback onLine) { onLine_ = std::move(onLine); }
  void SetStatusCallback(StatusCallback onStatus) { onStatus_ = std::move(onStatus); }

  // The two scaling options exclude each other: setting one clears the other.
  void SetUnpackOptions(std::uint32_t options);
  void ClearUnpackOptions(std::uint32_t options) { options_ &= ~options; }
  bool HasUnpackOptions(std::uint32_t options) const { return (options_ & options) == options; }

  // Blank-line compression: a run of at least from blank lines comes out
  // as to blank lines.  ecBadArgument when to exceeds from, or when from is
  // 0 and to is not; (0, 0) switches it off.
  int SetBlankLineCompression(int from, int to);
  // Bitmap scaling; a 0 is taken as 1.
  void SetScaling(int horizMult, int horizDiv, int vertMult, int vertDiv);

  // Decodes page (1-based) of the file and hands each line to the line
  // callback.
  int UnpackPage(const std::string& fileName, int page);
  // Decodes page into a bitmap of 1728 or 2048 pixels a line (by the
  // page's wide flag; half as many with half width), scaled.
  int UnpackPageToBitmap(const std::string& fileName, int page, FaxBitmap& bitmap);

  int Lines() const { return lines_; }
  int BadCodes() const { return badCodes_; }
  const QkfPageHeader& CurrentPage() const { return pageHeader_; }

 private:
  class PageSink;
  int unpack(const std::string& fileName, int page, const LineCallback& emit);

  LineCallback onLine_;
  StatusCallback onStatus_;
  std::uint32_t options_ = 0;
  int blankFrom_ = 0;
  int blankTo_ = 0;
  int horizMult_ = 1, horizDiv_ = 1, vertMult_ = 1, vertDiv_ = 1;
  int lines_ = 0;
  int badCodes_ = 0;
  QkfPageHeader pageHeader_;
};

}  // namespace qp::comm
