// Fax benchmarks: Modified Huffman coding and decoding of an A4 page at
// fine resolution (a text page drawn through the fax font, and a dense page
// of random pixels), in pages per second, beside libtiff's G3 1-D codec
// (linked) and netpbm's pbmtog3 / g3topbm (run as programs, so their rate
// includes starting the program and reading and writing PBM) on the same
// pages in the same run; then printing a 20-page fax into a PDF file in a
// child process: seconds and peak memory.  Prints one table.
//   bench_fax [--print-child QKF PDF]   (the child mode is internal)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "comm/faxfile/FaxBitmap.h"
#include "comm/faxfile/FaxConverter.h"
#include "comm/faxfile/MhDecoder.h"
#include "comm/faxfile/MhEncoder.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/faxprint/FaxPrinter.h"

#ifdef QP_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

using qp::comm::FaxBitmap;
namespace fs = std::filesystem;

constexpr int kWidth = 1728;
constexpr int kFineA4Lines = 2287;

FaxBitmap textPage() {
  qp::comm::FaxConverter converter;
  converter.Fine = true;
  converter.SetFont(false, true);
  std::string text;
  const char* words[] = {"invoice", "Quillpost", "delivery", "the", "of", "fax", "number", "2026", "and", "page"};
  std::mt19937 rng(1);
  for (int line = 0; line < 140; ++line) {
    std::string l;
    while (l.size() < 130) l += std::string(words[rng() % 10]) + " ";
    text += l + "\n";
  }
  FaxBitmap page = converter.RenderText(text).at(0);
  page.bits.resize(static_cast<std::size_t>(kFineA4Lines) * page.bytesPerLine, '\0');
  page.height = kFineA4Lines;
  return page;
}

FaxBitmap densePage() {
  FaxBitmap page(kWidth, kFineA4Lines);
  std::mt19937 rng(2);
  for (char& c : page.bits) c = static_cast<char>(rng());
  return page;
}

std::string encodeOurs(const FaxBitmap& page) {
  std::string out;
  qp::comm::MhEncoder encoder(out);
  for (int y = 0; y < page.height; ++y) encoder.line(page.line(y), page.width);
  encoder.endPage();
  encoder.flush();
  return out;
}

struct CountLines : qp::comm::MhDecoder::LineSink {
  int lines = 0;
  bool line(const std::uint8_t*, int) override { return ++lines, true; }
};

int decodeOurs(const std::string& data) {
  CountLines sink;
  qp::comm::MhDecoder().decode(data, sink);
  return sink.lines;
}

// Repeats body until at least half a second has passed; pages per second.
template <typename F>
double rate(F&& body) {
  int count = 0;
  auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    body();
    ++count;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 0.5);
  return count / seconds;
}

fs::path scratch() {
  static fs::path dir = fs::temp_directory_path() / ("bench_fax_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

void writeFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

#ifdef QP_HAVE_LIBTIFF
void quietTiff(const char*, const char*, va_list) {}

std::string tiffEncode(const FaxBitmap& page, const fs::path& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
  TIFFWriteEncodedStrip(tif, 0, const_cast<char*>(page.bits.data()), static_cast<tmsize_t>(page.bits.size()));
  TIFFClose(tif);
  return path.string();
}

int tiffDecode(const fs::path& path, std::string& buffer) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  tmsize_t got = TIFFReadEncodedStrip(tif, 0, buffer.data(), static_cast<tmsize_t>(buffer.size()));
  TIFFClose(tif);
  return static_cast<int>(got / (kWidth / 8));
}
#endif

int shell(const std::string& command) { return std::system(command.c_str()); }

struct Row {
  std::string name;
  double ours = 0, libtiff = 0, netpbm = 0;
};

void printRow(const Row& r) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("| %-26s | %9.1f | %9.1f | %9.1f | %8.2fx | %8.2fx |\n", r.name.c_str(), r.ours, r.libtiff, r.netpbm,
              ratio(r.ours, r.libtiff), ratio(r.ours, r.netpbm));
}

std::vector<Row> codecRows(const std::string& label, const FaxBitmap& page) {
  const fs::path dir = scratch();
  const std::string coded = encodeOurs(page);
  if (decodeOurs(coded) != page.height) std::fprintf(stderr, "our decoder lost lines of the %s page\n", label.c_str());
  Row encode{"MH encode, " + label}, decode{"MH decode, " + label};
  encode.ours = rate([&] { encodeOurs(page); });
  decode.ours = rate([&] { decodeOurs(coded); });
#ifdef QP_HAVE_LIBTIFF
  TIFFSetWarningHandler(quietTiff);
  fs::path tif = dir / "page.tif";
  encode.libtiff = rate([&] { tiffEncode(page, tif); });
  std::string buffer(page.bits.size(), '\0');
  if (tiffDecode(tif, buffer) != page.height || buffer != page.bits) {
    std::fprintf(stderr, "libtiff did not give the %s page back\n", label.c_str());
  }
  decode.libtiff = rate([&] { tiffDecode(tif, buffer); });
#endif
  fs::path pbm = dir / "page.pbm", g3 = dir / "page.g3";
  writeFile(pbm, "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n" + page.bits);
  writeFile(g3, coded);
  const std::string toG3 = "pbmtog3 -reversebits " + pbm.string() + " > " + (dir / "netpbm.g3").string() + " 2>/dev/null";
  const std::string fromG3 = "g3topbm -reversebits " + g3.string() + " > " + (dir / "netpbm.pbm").string() + " 2>/dev/null";
  encode.netpbm = rate([&] { shell(toG3); });
  decode.netpbm = rate([&] { shell(fromG3); });
  return {encode, decode};
}

// Child: prints the fax into the PDF and exits.
int printChild(const std::string& qkf, const std::string& pdf) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int argc = 1;
  char name[] = "bench_fax";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  if (qkf.empty()) return 0;  // the baseline: the application alone
  // The PDF path is measured: the print system is kept out of reach (a
  // socket that nobody listens on), so no default printer gets the job.
  setenv("CUPS_SERVER", (std::filesystem::path(pdf).parent_path() / "no-cups.sock").c_str(), 1);
  qp::comm::TQkFaxPrinter printer;
  printer.OutputFileName = pdf;
  printer.FaxHeader.Caption = "FILE: $F";
  printer.FaxFooter.Caption = "PAGE: $P of $N";
  printer.SetFileName(qkf);
  printer.PrintFaxFile();
  return 0;
}

// Runs this program as a print child; seconds and peak resident megabytes.
std::pair<double, double> runPrintChild(const std::string& qkf, const std::string& pdf) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "bench_fax", "--print-child", qkf.c_str(), pdf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "print child failed\n");
  return {seconds, usage.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--print-child") return printChild(argv[2], argv[3]);
  if (argc == 2 && std::string(argv[1]) == "--print-child") return printChild("", "");

  std::printf("Fax codec, A4 at fine resolution (1728 x 2287), pages per second\n");
#ifndef QP_HAVE_LIBTIFF
  std::printf("(libtiff headers not installed: its column stays 0)\n");
#endif
  std::printf("| %-26s | %9s | %9s | %9s | %9s | %9s |\n", "case", "ours", "libtiff", "netpbm", "/libtiff", "/netpbm");
  std::printf("|%s|\n", std::string(91, '-').c_str());
  FaxBitmap text = textPage();
  FaxBitmap dense = densePage();
  for (const Row& row : codecRows("text page", text)) printRow(row);
  for (const Row& row : codecRows("dense page", dense)) printRow(row);

  // A 20-page fax of text pages.
  const fs::path qkf = scratch() / "twenty.qkf";
  {
    qp::comm::QkfWriter writer;
    writer.Create(qkf.string(), "BENCH");
    const std::string coded = encodeOurs(text);
    for (int i = 0; i < 20; ++i) writer.AddPage(qp::comm::kPageFine, coded);
    writer.Close();
  }
  auto [baseSeconds, baseMb] = runPrintChild("", "");
  auto [seconds, peakMb] = runPrintChild(qkf.string(), (scratch() / "twenty.pdf").string());
  std::printf("| %-26s | %7.2f s | peak %6.1f MB (application alone %.2f s, %.1f MB) |\n",
              "print 20-page fax to PDF", seconds, peakMb, baseSeconds, baseMb);
  fs::remove_all(scratch());
  return 0;
}
