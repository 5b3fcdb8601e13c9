// The unpacker (see FaxUnpacker.h).
#include "comm/faxfile/FaxUnpacker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "comm/core/ErrorCodes.h"
#include "comm/core/TickTimer.h"
#include "comm/faxfile/MhDecoder.h"
#include "platform/WindowMessages.h"

namespace qp::comm {
namespace {

// Each byte's eight pixels folded into four, a pair black when either is.
constexpr std::array<std::uint8_t, 256> makeHalves() {
  // Index is a raster byte, leftmost pixel in bit 7; the low four bits of the entry are the halved
  // pixels, first pair in bit 3. For 0b11000001 the first pair gives 8 and the last gives 1, so
  // the entry is 9.
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    int out = 0;
    for (int pair = 0; pair < 4; ++pair) {
      if ((b >> (6 - 2 * pair)) & 3) out |= 8 >> pair;
    }
    table[b] = static_cast<std::uint8_t>(out);
  }
  return table;
}
constexpr auto kHalves = makeHalves();

// True when every byte is zero, that is, when the line has no black pixel.
bool blank(const std::uint8_t* line, int length) {
  return std::all_of(line, line + length, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Receives the decoded lines of one page and shapes them for output.
class FaxUnpacker::PageSink : public MhDecoder::LineSink {
 public:
  // Standard is true for pages not marked fine, so double height and half width shape only
  // standard-resolution pages.
  PageSink(FaxUnpacker& owner, const LineCallback& emit, int page, bool standard)
      : owner_(owner), emit_(emit), page_(page),
        doubleHeight_(standard && (owner.options_ & ufDoubleHeight)),
        halfWidth_(standard && (owner.options_ & ufHalfWidth)) {}

  int result() const { return result_; }

  bool line(const std::uint8_t* bits, int width) override {
    int length = width / 8;
    // Returning false stops the decoder without setting result_, so finish still releases held
    // lines and makes the end-of-page call.
    if (owner_.lines_ >= kMaxPageLines) return false;  // no page is that long
    if (halfWidth_) {
      for (int i = 0; i < length / 2; ++i) {
        // Two source bytes give one output byte, the first byte's four pixels in the high nibble;
        // the 216 bytes of a 1728-pixel line become 108.
        half_[i] = static_cast<std::uint8_t>(kHalves[bits[2 * i]] << 4 | kHalves[bits[2 * i + 1]]);
      }
      bits = half_.data();
      length /= 2;
    }
    // Kept so that held blank lines come out as long as the latest line, after any halving.
    lastLength_ = length;
    ++owner_.lines_;
    // With compression on, a blank line is only counted; the run goes out when the next inked line
    // arrives or at finish. lines_ counts decoded lines, held ones included.
    if (owner_.blankFrom_ > 0 && blank(bits, length)) {
      ++held_;
    } else if (!releaseHeld() || !output(bits, length)) {
      return false;
    }
    return every16Lines();
  }

  // Ends the page: held blank lines go out, then the end-of-page call.
  void finish() {
    // An earlier callback error or quit message already ended the page, so no end-of-page call
    // follows.
    if (result_ < 0) return;
    if (!releaseHeld()) return;
    if (owner_.onStatus_) owner_.onStatus_(page_, owner_.lines_);
    int code = emit_ ? emit_(nullptr, 0, true) : 0;
    if (code < 0) result_ = code;
  }

 private:
  bool output(const std::uint8_t* bits, int length) {
    // Double height sends each line twice, so a standard page comes out with twice its decoded
    // lines.
    for (int copy = doubleHeight_ ? 2 : 1; copy > 0; --copy) {
      int code = emit_ ? emit_(bits, length, false) : 0;
      if (code < 0) {
        result_ = code;
        return false;
      }
    }
    return true;
  }

  // A held run of at least "from" blank lines goes out as "to" lines, a
  // shorter run as it was.
  bool releaseHeld() {
    // With from 5 and to 2, a run of seven held lines becomes 2 and a run of three stays 3. With
    // compression off both are 0 and held_ is 0, so nothing goes out.
    int count = held_ >= owner_.blankFrom_ ? owner_.blankTo_ : held_;
    held_ = 0;
    // A zeroed buffer of the longest line, which lastLength_ never exceeds, serves as the white
    // line.
    std::array<std::uint8_t, kFaxLineBytes> white{};
    for (int i = 0; i < count; ++i) {
      if (!output(white.data(), lastLength_)) return false;
    }
    return true;
  }

  bool every16Lines() {
    if (owner_.lines_ % 16 != 0) return true;
    if (owner_.onStatus_) owner_.onStatus_(page_, owner_.lines_);
    if (!(owner_.options_ & ufYield)) return true;
    if ((PumpOneMessage() & 0xFFFF) == platform::WM_QUIT) {
      result_ = ecGotQuitMsg;
      return false;
    }
    return true;
  }

  FaxUnpacker& owner_;
  // Held by reference: the callback passed to unpack must outlive the sink.
  const LineCallback& emit_;
  int page_;
  bool doubleHeight_;
  bool halfWidth_;
  int held_ = 0;
  int lastLength_ = kFaxStandardWidth / 8;
  int result_ = 0;
  std::array<std::uint8_t, kFaxLineBytes> half_{};
};

FaxUnpacker::FaxUnpacker(LineCallback onLine) : onLine_(std::move(onLine)) {}

void FaxUnpacker::SetUnpackOptions(std::uint32_t options) {
  // Setting one scaling bit clears the other already held; with options 6 both arrive together, so
  // the check below keeps only ufHalfWidth.
  if (options & ufDoubleHeight) options_ &= ~ufHalfWidth;
  if (options & ufHalfWidth) options_ &= ~ufDoubleHeight;
  options_ |= options;
  // Both asked for at once: the later bit in the word wins.
  if ((options_ & ufDoubleHeight) && (options_ & ufHalfWidth)) options_ &= ~ufDoubleHeight;
}

int FaxUnpacker::SetBlankLineCompression(int from, int to) {
  // (5, 2) is taken; (2, 5), (0, 3) and negative values are refused and leave the old settings in
  // place.
  if (to > from || (from == 0 && to != 0) || from < 0 || to < 0) return ecBadArgument;
  blankFrom_ = from;
  blankTo_ = to;
  return ecOK;
}

void FaxUnpacker::SetScaling(int horizMult, int horizDiv, int vertMult, int vertDiv) {
  // Zero or negative factors become 1, so the divisions in UnpackPageToBitmap never divide by
  // zero.
  auto one = [](int v) { return v <= 0 ? 1 : v; };
  horizMult_ = one(horizMult);
  horizDiv_ = one(horizDiv);
  vertMult_ = one(vertMult);
  vertDiv_ = one(vertDiv);
}

int FaxUnpacker::unpack(const std::string& fileName, int page, const LineCallback& emit) {
  // Counters reset per page; pageHeader_ keeps the page's header after the call for CurrentPage,
  // and the bitmap collector reads it while decoding.
  lines_ = 0;
  badCodes_ = 0;
  QkfReader reader;
  int code = reader.Open(fileName);
  if (code < 0) return code;
  std::string data;
  code = reader.PageData(page, pageHeader_, data);
  if (code < 0) return code;
  PageSink sink(*this, emit, page, !pageHeader_.fine());
  MhDecodeResult result = MhDecoder().decode(data, sink);
  // Bad codes and dropped lines are counted but do not change the result, which comes only from
  // the callback or a quit message.
  badCodes_ = result.badCodes;
  sink.finish();
  return sink.result();
}

int FaxUnpacker::UnpackPage(const std::string& fileName, int page) {
  return unpack(fileName, page, onLine_);
}

namespace {

// Nearest-pixel scaling of a bitmap.
FaxBitmap scaled(const FaxBitmap& in, int width, int height) {
  FaxBitmap out(width, height);
  for (int y = 0; y < height; ++y) {
    // Nearest source row by integer division in 64 bits: doubling 1000 rows to 2000 maps row 3 to
    // row 1.
    int sy = static_cast<int>(static_cast<std::int64_t>(y) * in.height / height);
    for (int x = 0; x < width; ++x) {
      int sx = static_cast<int>(static_cast<std::int64_t>(x) * in.width / width);
      if (in.pixel(sx, sy)) out.setPixel(x, y, true);
    }
  }
  return out;
}

}  // namespace

int FaxUnpacker::UnpackPageToBitmap(const std::string& fileName, int page, FaxBitmap& bitmap) {
  try {
    std::string lines;
    int width = 0;
    int height = 0;
    LineCallback collect = [&](const std::uint8_t* data, int length, bool endOfPage) {
      if (endOfPage) return 0;
      if (width == 0) {
        // The width is fixed at the first line, after unpack has read the page header; a standard
        // page with half width gives 864 pixels, 108 bytes.
        width = (pageHeader_.wide() ? kFaxWideWidth : kFaxStandardWidth);
        if (!pageHeader_.fine() && (options_ & ufHalfWidth)) width /= 2;
      }
      std::size_t bytes = static_cast<std::size_t>(width / 8);
      // Each row is cut to the bitmap's byte width and then zero-padded up to it, so every row is
      // exactly width / 8 bytes and a short line's tail is white.
      lines.append(reinterpret_cast<const char*>(data), std::min<std::size_t>(bytes, static_cast<std::size_t>(length)));
      lines.resize(static_cast<std::size_t>(height + 1) * bytes, '\0');
      ++height;
      return 0;
    };
    int code = unpack(fileName, page, collect);
    if (code < 0) return code;
    // A page with no line handed on gives no bitmap.
    if (width == 0 || height == 0) return ecCantMakeBitmap;
    FaxBitmap raw(width, height);
    raw.bits = std::move(lines);
    // Products in 64 bits avoid overflow; 1728 wide with factors 1 and 2 gives 864.
    int scaledWidth = static_cast<int>(static_cast<std::int64_t>(width) * horizMult_ / horizDiv_);
    int scaledHeight = static_cast<int>(static_cast<std::int64_t>(height) * vertMult_ / vertDiv_);
    if (scaledWidth <= 0 || scaledHeight <= 0) return ecCantMakeBitmap;
    bitmap = (scaledWidth == width && scaledHeight == height) ? std::move(raw)
                                                              : scaled(raw, scaledWidth, scaledHeight);
    return ecOK;
  } catch (const std::bad_alloc&) {
    return ecOutOfMemory;
  }
}

}  // namespace qp::comm
