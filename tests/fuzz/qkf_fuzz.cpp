// libFuzzer target for the QKF reader and the unpacker (a QP_FUZZ build:
// scripts/fuzz-build, run by scripts/fuzz-fax and fuzz-smoke).  Each input is
// stored as a fax file and every page it claims is unpacked, once into a
// bitmap and once line by line with blank-line compression and double
// height.  Damaged files must come back as result codes; a crash, a hang or
// a sanitizer report is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "comm/faxfile/FaxUnpacker.h"
#include "comm/faxfile/QkfFile.h"

namespace {

// The file each input is written to, removed when the run ends.
struct ScratchFile {
  std::string path = "/tmp/qkf_fuzz_" + std::to_string(getpid()) + ".qkf";
  ~ScratchFile() { std::remove(path.c_str()); }
};

const std::string& scratchFile() {
  static const ScratchFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qp::comm::QkfFileHeader header;
  if (qp::comm::ReadFaxHeader(path, header) < 0) return 0;
  int pages = header.pageCount < 4 ? header.pageCount : 4;
  for (int page = 0; page <= pages + 1; ++page) {
    qp::comm::QkfPageHeader pageHeader;
    qp::comm::ReadPageHeader(path, page, pageHeader);
    qp::comm::FaxUnpacker unpacker;
    qp::comm::FaxBitmap bitmap;
    unpacker.SetScaling(3, 2, 1, 3);
    unpacker.UnpackPageToBitmap(path, page, bitmap);
    unpacker.SetUnpackOptions(qp::comm::ufDoubleHeight);
    unpacker.SetBlankLineCompression(3, 1);
    unpacker.SetLineCallback([](const std::uint8_t* line, int length, bool end) {
      volatile std::uint8_t sink = 0;
      for (int i = 0; i < length; ++i) sink = sink ^ line[i];
      return end ? 0 : static_cast<int>(sink) * 0;
    });
    unpacker.UnpackPage(path, page);
  }
  return 0;
}
