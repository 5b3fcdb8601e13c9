// Line reader throughput: how fast TLineStream hands out the lines of a
// message held in memory, for short text lines, Base64 lines, long lines
// that span many blocks, and lone-CR text.  Prints one table row per shape.
#include <chrono>
#include <cstdio>
#include <string>

#include "mail/LineStream.h"

namespace {

std::string MakeData(std::size_t total, const std::string& line, const char* lineBreak) {
  std::string data;
  data.reserve(total + line.size() + 2);
  while (data.size() < total) {
    data += line;
    data += lineBreak;
  }
  return data;
}

void Run(const char* shape, const std::string& data) {
  qp::TLineStream reader;
  reader.LoadFromString(data);
  std::size_t lines = 0;
  std::size_t bytes = 0;
  std::string line;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    reader.ReadLine(line);
    if (reader.EndOfData()) break;
    ++lines;
    bytes += line.size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-22s %10zu %12zu %10.1f %12.0f\n", shape, data.size(), lines,
              data.size() / 1e6 / seconds, lines / seconds);
  if (bytes == 0) std::printf("(no data)\n");
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  std::printf("%-22s %10s %12s %10s %12s\n", "shape", "bytes", "lines", "MB/s", "lines/s");
  Run("text 72 CR LF", MakeData(kSize, std::string(72, 't'), "\r\n"));
  Run("base64 76 CR LF", MakeData(kSize, std::string(76, 'Q'), "\r\n"));
  Run("lone CR 40", MakeData(kSize, std::string(40, 'c'), "\r"));
  Run("long 1 MB LF", MakeData(kSize, std::string(1024 * 1024, 'l'), "\n"));
  Run("one line, no break", std::string(kSize, 'x'));
  return 0;
}
