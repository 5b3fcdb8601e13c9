// libFuzzer target for the Modified Huffman decoder (a QP_FUZZ build:
// scripts/fuzz-build, run by scripts/fuzz-fax and fuzz-smoke).  Each input is
// decoded as a page of coded data; every line handed on must be 1728 or
// 2048 pixels wide, and coding the decoded lines again and decoding that
// must give the same lines back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "comm/faxfile/MhDecoder.h"
#include "comm/faxfile/MhEncoder.h"

namespace {

struct Lines : qp::comm::MhDecoder::LineSink {
  std::string bits;
  int width = 0;
  int count = 0;
  bool line(const std::uint8_t* data, int w) override {
    if (w != qp::comm::kFaxStandardWidth && w != qp::comm::kFaxWideWidth) std::abort();
    if (count == 0) width = w;
    if (w == width) {
      bits.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(w / 8));
      ++count;
    }
    return count < 5000;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Lines first;
  qp::comm::MhDecoder decoder;
  decoder.decode(std::string_view(reinterpret_cast<const char*>(data), size), first);
  if (first.count == 0) return 0;
  std::string coded;
  {
    qp::comm::MhEncoder encoder(coded);
    std::size_t bytes = static_cast<std::size_t>(first.width / 8);
    for (int y = 0; y < first.count; ++y) {
      encoder.line(reinterpret_cast<const std::uint8_t*>(first.bits.data()) + y * bytes, first.width);
    }
    encoder.endPage();
  }
  Lines again;
  qp::comm::MhDecodeResult result = decoder.decode(coded, again);
  if (again.count != first.count || again.bits != first.bits || result.badCodes != 0) std::abort();
  return 0;
}
