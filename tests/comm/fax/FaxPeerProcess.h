// The spandsp fax peer (tests/tools/fax_peer.c) as a child process of a
// test, and the TIFF/F and PBM page helpers of the fax tests (netpbm and
// libtiff's tools).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/faxfile/FaxBitmap.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

class FaxPeerProcess {
 public:
  static bool Available() { return std::filesystem::exists(programPath("fax_peer")); }

  explicit FaxPeerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), programPath("fax_peer").string());
    child_ = std::make_unique<ChildProcess>(args);
    // The bound only ends a hang: a loaded machine may start it slowly.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::string out = child_->output();
      if (out.find("READY\n") != std::string::npos) {
        std::istringstream in(out);
        std::string word, path;
        while (in >> word)
          if (word == "PTY" && in >> path) ptys_.push_back(path);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::vector<std::string>& Ptys() const { return ptys_; }
  std::string Pty(std::size_t i = 0) const { return i < ptys_.size() ? ptys_[i] : ""; }
  bool Ready() const { return !ptys_.empty(); }
  // Waits for the peer to end by itself; true when it did.
  bool WaitEnd(std::chrono::milliseconds limit) { return child_->wait(limit) != -1; }
  std::string Output() const { return child_->output(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::vector<std::string> ptys_;
};

// Waits until the child's output holds text; false when the limit (which
// only ends a hang) passed first.
inline bool WaitForOutput(const ChildProcess& child, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (child.output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The key=value pairs of one result line of the peer ("call=1 status=0 ...").
inline std::map<std::string, std::string> ParseResultLine(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      std::size_t close = line.find('"', i + 1);
      value = line.substr(i + 1, close - i - 1);
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      std::size_t sp = line.find(' ', i);
      value = line.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
      i = sp == std::string::npos ? line.size() : sp;
    }
    out[key] = value;
  }
  return out;
}

// The result lines of the calls ("call=..."), in order.
inline std::vector<std::map<std::string, std::string>> ReadCallResults(
    const std::filesystem::path& file) {
  std::vector<std::map<std::string, std::string>> calls;
  std::istringstream in(std::filesystem::exists(file) ? readFile(file) : std::string());
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("call=", 0) == 0) calls.push_back(ParseResultLine(line));
  return calls;
}

// Writes a page of width x height with a text drawn large at (x, y) as a
// plain PBM file.
inline bool MakeTextPage(const std::filesystem::path& pbm, const std::string& text, int width,
                         int height, int x, int y) {
  const auto dir = pbm.parent_path();
  std::string cmd = "pbmmake -white " + std::to_string(width) + " " + std::to_string(height) +
                    " > '" + (dir / "blank.pbm").string() + "' && pbmtext '" + text +
                    "' | pamenlarge 4 > '" + (dir / "text.pbm").string() +
                    "' && pnmpaste -replace '" + (dir / "text.pbm").string() + "' " +
                    std::to_string(x) + " " + std::to_string(y) + " '" +
                    (dir / "blank.pbm").string() + "' | pnmtoplainpnm > '" + pbm.string() + "'";
  return runCommand(cmd).status == 0;
}

// Joins PBM pages into one TIFF/F file (Group 3, one-dimensional) with the
// fax resolution of 204 x 98 (standard) or 204 x 196 (fine) dots per inch,
// each page in one strip (as efax reads them).
inline bool MakeTiffFax(const std::vector<std::filesystem::path>& pages, bool fine,
                        const std::filesystem::path& tiff) {
  std::string parts;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto part = tiff.parent_path() / ("part" + std::to_string(i) + ".tif");
    std::string cmd = "pnmtotiff -g3 -xresolution 204 -yresolution " +
                      std::string(fine ? "196" : "98") + " '" + pages[i].string() + "' > '" +
                      part.string() + "'";
    if (runCommand(cmd).status != 0) return false;
    parts += " '" + part.string() + "'";
  }
  return runCommand("tiffcp -c g3:1d -r 4000" + parts + " '" + tiff.string() + "'").status == 0;
}

// The pages of a TIFF file as plain PBM files page-N.pbm in dir; their count.
inline int SplitTiffPages(const std::filesystem::path& tiff, const std::filesystem::path& dir) {
  int n = 0;
  for (;; ++n) {
    auto out = dir / ("page-" + std::to_string(n + 1) + ".pbm");
    std::string cmd = "tiffcp '" + tiff.string() + "," + std::to_string(n) + "' '" +
                      (dir / "one.tif").string() + "' 2>/dev/null && tifftopnm '" +
                      (dir / "one.tif").string() + "' 2>/dev/null | pnmtoplainpnm > '" +
                      out.string() + "'";
    if (runCommand(cmd).status != 0) break;
  }
  return n;
}

// Reads a plain PBM file (P1) into a bitmap; an empty bitmap when it is none.
inline qp::comm::FaxBitmap ReadPlainPbm(const std::filesystem::path& file) {
  std::istringstream in(std::filesystem::exists(file) ? readFile(file) : std::string());
  std::string magic;
  int width = 0, height = 0;
  auto skipComments = [&in] {
    while (in >> std::ws && in.peek() == '#') {
      std::string ignored;
      std::getline(in, ignored);
    }
  };
  in >> magic;
  skipComments();
  in >> width;
  skipComments();
  in >> height;
  if (magic != "P1" || width <= 0 || height <= 0) return {};
  qp::comm::FaxBitmap bitmap(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      char c = '0';
      while (in >> c && c != '0' && c != '1') {
      }
      bitmap.setPixel(x, y, c == '1');
    }
  return bitmap;
}

// How many pixels differ in the area both bitmaps cover, plus the pixels
// of either outside it that are black.
inline long BitmapDifference(const qp::comm::FaxBitmap& a, const qp::comm::FaxBitmap& b) {
  long diff = 0;
  int w = std::max(a.width, b.width), h = std::max(a.height, b.height);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool pa = x < a.width && y < a.height && a.pixel(x, y);
      bool pb = x < b.width && y < b.height && b.pixel(x, y);
      diff += pa != pb;
    }
  return diff;
}

}  // namespace qp::test
