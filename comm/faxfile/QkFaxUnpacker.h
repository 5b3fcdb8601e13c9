// TQkFaxUnpacker: the component form of the unpacker.  Its properties set
// up a fresh unpacker before each operation, and a failure comes out as the
// exception of its result code (CheckErrorCode).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "comm/core/QkBaseComponent.h"
#include "comm/faxfile/FaxBitmap.h"
#include "comm/faxfile/FaxUnpacker.h"

namespace qp::comm {

enum class TUnpackerOption { uoYield, uoAbort };

// A set of TUnpackerOption values.
class TUnpackerOptionsSet {
 public:
  TUnpackerOptionsSet() = default;
  TUnpackerOptionsSet(std::initializer_list<TUnpackerOption> options) {
    for (auto o : options) bits_ |= bit(o);
  }
  bool contains(TUnpackerOption o) const { return bits_ & bit(o); }
  bool operator==(const TUnpackerOptionsSet&) const = default;

 private:
  static unsigned bit(TUnpackerOption o) { return 1u << static_cast<unsigned>(o); }
  unsigned bits_ = 0;
};

enum class TAutoScaleMode { asNone, asDoubleHeight, asHalfWidth };

class TQkFaxUnpacker : public TQkBaseComponent {
 public:
  // Each line: its bits, its length in bytes, whether it ends the page.
  using TOutputLineEvent = std::function<void(const std::uint8_t* data, int length, bool endOfPage)>;
  // Progress: the page and the lines decoded so far.
  using TStatusEvent = std::function<void(int page, int lines)>;

  TQkFaxUnpacker();

  TUnpackerOptionsSet Options = {TUnpackerOption::uoYield};
  bool WhitespaceCompression = false;
  int WhitespaceFrom = 0;
  int WhitespaceTo = 0;
  bool Scaling = false;
  TAutoScaleMode AutoScaleMode = TAutoScaleMode::asDoubleHeight;
  TOutputLineEvent OnOutputLine;
  TStatusEvent OnStatus;

  // Scaling factors; writing 0 is ignored.
  int HorizMult() const { return horizMult_; }
  int HorizDiv() const { return horizDiv_; }
  int VertMult() const { return vertMult_; }
  int VertDiv() const { return vertDiv_; }
  void SetHorizMult(int v) { if (v != 0) horizMult_ = v; }
  void SetHorizDiv(int v) { if (v != 0) horizDiv_ = v; }
  void SetVertMult(int v) { if (v != 0) vertMult_ = v; }
  void SetVertDiv(int v) { if (v != 0) vertDiv_ = v; }

  // Writing the input name (compared without letter case) also sets the
  // output name: the input name without its extension.
  const std::string& InFileName() const { return inFileName_; }
  void SetInFileName(const std::string& name);
  const std::string& OutFileName() const { return outFileName_; }
  void SetOutFileName(const std::string& name) { outFileName_ = name; }

  // The page count of the input file, and page 1's resolution and width.
  int NumPages();
  bool PageFine();
  bool PageWide();

  // Decodes page (1-based) of the input file to OnOutputLine.
  void UnpackPage(int page);
  // Decodes page into a bitmap.
  FaxBitmap UnpackPageToBitmap(int page);

 private:
  FaxUnpacker makeUnpacker();
  std::uint16_t firstPageFlags();

  int horizMult_ = 1, horizDiv_ = 1, vertMult_ = 1, vertDiv_ = 1;
  std::string inFileName_;
  std::string outFileName_;
};

}  // namespace qp::comm
