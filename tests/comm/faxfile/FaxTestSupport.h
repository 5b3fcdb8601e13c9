// Helpers of the fax file tests: PBM images in and out, our own coder and
// decoder on whole bitmaps, the netpbm and libtiff peers, and test pages.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "comm/faxfile/FaxBitmap.h"
#include "comm/faxfile/MhDecoder.h"
#include "comm/faxfile/MhEncoder.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

using comm::FaxBitmap;

// PBM (P4) has the same bit layout as a fax bitmap: 1 is black, msb first.
inline std::string toPbm(const FaxBitmap& image) {
  return "P4\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
         image.bits;
}

inline FaxBitmap fromPbm(const std::string& pbm) {
  std::size_t pos = 0;
  auto token = [&]() {
    while (pos < pbm.size() && (std::isspace(static_cast<unsigned char>(pbm[pos])) || pbm[pos] == '#')) {
      if (pbm[pos] == '#') {
        while (pos < pbm.size() && pbm[pos] != '\n') ++pos;
      } else {
        ++pos;
      }
    }
    std::size_t start = pos;
    while (pos < pbm.size() && !std::isspace(static_cast<unsigned char>(pbm[pos]))) ++pos;
    return pbm.substr(start, pos - start);
  };
  if (token() != "P4") return {};
  int width = std::stoi(token());
  int height = std::stoi(token());
  ++pos;  // the single white space before the raster
  FaxBitmap image(width, height);
  image.bits = pbm.substr(pos, image.bits.size());
  image.bits.resize(static_cast<std::size_t>(height) * image.bytesPerLine, '\0');
  return image;
}

// Codes every line of image as the converter does and ends the page.
inline std::string encodeOurs(const FaxBitmap& image) {
  std::string out;
  {
    comm::MhEncoder encoder(out);
    for (int y = 0; y < image.height; ++y) encoder.line(image.line(y), image.width);
    encoder.endPage();
  }
  return out;
}

struct CollectLines : comm::MhDecoder::LineSink {
  FaxBitmap image;
  bool line(const std::uint8_t* bits, int width) override {
    if (image.height == 0) image = FaxBitmap(width, 0);
    image.bits.append(reinterpret_cast<const char*>(bits), static_cast<std::size_t>((width + 7) / 8));
    ++image.height;
    return true;
  }
};

inline FaxBitmap decodeOurs(const std::string& data, comm::MhDecodeResult* result = nullptr) {
  CollectLines sink;
  comm::MhDecodeResult r = comm::MhDecoder().decode(data, sink);
  if (result) *result = r;
  return sink.image;
}

// Runs a shell command, failing the test with its output when it fails.
// The command runs in a subshell, so that its warnings go to the captured
// output and never into a file it writes to.
inline std::string run(const std::string& commandLine) {
  CommandResult r = runCommand("(" + commandLine + ")");
  if (r.status != 0) throw std::runtime_error("command failed: " + commandLine + "\n" + r.output);
  return r.output;
}

// The data of a single-strip TIFF file (little- or big-endian).
inline std::string tiffStrip(const std::string& tiff) {
  bool little = tiff.substr(0, 2) == "II";
  auto u16 = [&](std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(tiff.at(at + i))); };
    return little ? (b(0) | b(1) << 8) : (b(0) << 8 | b(1));
  };
  auto u32 = [&](std::size_t at) {
    return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
  };
  std::size_t ifd = u32(4);
  std::uint32_t offset = 0, count = 0;
  int entries = static_cast<int>(u16(ifd));
  for (int i = 0; i < entries; ++i) {
    std::size_t e = ifd + 2 + static_cast<std::size_t>(i) * 12;
    std::uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
    if ((tag == 273 || tag == 279) && n != 1) throw std::runtime_error("TIFF has more than one strip");
    std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 273) offset = value;
    if (tag == 279) count = value;
  }
  return tiff.substr(offset, count);
}

// The fonts and the print system need a GUI application (offscreen in the
// tests).  It is made once and never destroyed: Qt's own globals are gone
// by the time static objects are destroyed at exit.
inline void ensureGuiApplication() {
  static int argc = 1;
  static char name[] = "fax_test";
  static char* argv[] = {name, nullptr};
  if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
}

// Compares two bitmaps and names the first line that differs.
inline ::testing::AssertionResult sameBitmap(const FaxBitmap& want, const FaxBitmap& got) {
  if (want.width != got.width || want.height != got.height) {
    return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", want "
                                         << want.width << "x" << want.height;
  }
  for (int y = 0; y < want.height; ++y) {
    if (std::memcmp(want.line(y), got.line(y), static_cast<std::size_t>(want.bytesPerLine)) != 0) {
      return ::testing::AssertionFailure() << "line " << y << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Test pages.
inline FaxBitmap randomNoise(int width, int height, unsigned seed) {
  FaxBitmap image(width, height);
  std::mt19937 rng(seed);
  for (char& c : image.bits) c = static_cast<char>(rng());
  // Clear the padding bits past the width.
  if (width % 8) {
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - width % 8));
    for (int y = 0; y < height; ++y) image.line(y)[image.bytesPerLine - 1] &= mask;
  }
  return image;
}

// Lines of text-like word blocks with white margins and gaps.
inline FaxBitmap textPage(int width, int height, unsigned seed) {
  FaxBitmap image(width, height);
  std::mt19937 rng(seed);
  for (int top = 80; top + 24 < height - 80; top += 36) {
    int x = 100;
    while (x < width - 200) {
      int word = 20 + static_cast<int>(rng() % 120);
      for (int y = top; y < top + 24; ++y) {
        for (int px = x; px < x + word; ++px) {
          if ((rng() % 3) == 0 || ((px - x) % 11 < 2)) image.setPixel(px, y, true);
        }
      }
      x += word + 12 + static_cast<int>(rng() % 20);
    }
  }
  return image;
}

// A scanned-looking page: large shapes with ragged, noisy edges.
inline FaxBitmap scannedPage(int width, int height, unsigned seed) {
  FaxBitmap image(width, height);
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int cx = x - width / 2, cy = (y - height / 2) * 2;
      bool disc = cx * cx + cy * cy < (width / 3) * (width / 3);
      bool stripe = ((x + y) / 40) % 3 == 0;
      bool ink = disc != stripe;
      if (rng() % 17 == 0) ink = !ink;  // speckle
      if (ink) image.setPixel(x, y, true);
    }
  }
  return image;
}

// One line per run length worth testing: every terminating run, and every
// make-up boundary with its neighbours, once as a white and once as a
// black run.
inline FaxBitmap boundaryRuns(int width) {
  std::vector<int> runs;
  for (int r = 0; r < 64; ++r) runs.push_back(r);
  for (int m = 64; m <= 2560; m += 64) {
    for (int r : {m - 1, m, m + 1}) {
      if (r <= width - 1) runs.push_back(r);
    }
  }
  FaxBitmap image(width, static_cast<int>(runs.size()) * 2 + 2);
  int y = 0;
  for (int r : runs) {
    for (int x = r; x < width; ++x) image.setPixel(x, y, true);  // white r, then black
    ++y;
    for (int x = 1; x <= r && x < width; ++x) image.setPixel(x, y, true);  // black r after white 1
    ++y;
  }
  for (int x = 0; x < width; ++x) image.setPixel(x, y + 1, true);  // all white, then all black
  return image;
}

}  // namespace qp::test
