// Codec throughput: Base64, uuencode and quoted-printable encoding and
// decoding of random binary data and of plain text, in the line sizes the
// composer uses, plus TQelSocket line reads and message reads over loopback.
// Prints one table row per codec and direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/QelSocket.h"
#include "mail/Base64.h"
#include "mail/QuotedPrintable.h"
#include "mail/UUCode.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seed 1 gives every run the same bytes; each char keeps the low 8 bits of a 32-bit draw.
std::string RandomBytes(std::size_t size) {
  std::mt19937 gen(1);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

// Whole CR LF lines are repeated until the size is reached, so the result can pass size by up to
// one line.
std::string Text(std::size_t size) {
  std::string line = "The quick brown fox jumps over the lazy dog, again and again.";
  std::string data;
  while (data.size() < size) data += line + "\r\n";
  return data;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s is computed as bytes / 1e6 / seconds: for example, 16,777,216 bytes in 0.5 s prints 33.6.
void Row(const char* name, std::size_t bytes, double seconds) {
  std::printf("%-34s %12zu %10.1f\n", name, bytes, bytes / 1e6 / seconds);
}

// Each chunk of data becomes one encoded line, and decoding joins the decoded lines. With 16 MiB,
// 57-byte chunks leave a last one of 7 bytes, and 45-byte chunks leave 1.
void LineCodec(const char* name, const std::string& data, std::size_t chunk,
               std::string (*encode)(std::string_view), std::string (*decode)(std::string_view)) {
  auto start = Clock::now();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < data.size(); i += chunk) lines.push_back(encode(std::string_view(data).substr(i, chunk)));
  Row((std::string(name) + " encode").c_str(), data.size(), Seconds(start));
  start = Clock::now();
  std::string back;
  // Reserving up front keeps string regrowth out of the decode time.
  back.reserve(data.size());
  for (const std::string& line : lines) back += decode(line);
  Row((std::string(name) + " decode").c_str(), data.size(), Seconds(start));
  // The comparison comes after the row is printed, so it is not timed.
  if (back != data) std::printf("  (round trip differs)\n");
}

// Unlike LineCodec, this function makes no round-trip check.
void QuotedPrintable(const char* name, const std::string& data) {
  auto start = Clock::now();
  std::vector<std::string> lines = qp::QuotedPrintableEncode(data);
  Row((std::string(name) + " encode").c_str(), data.size(), Seconds(start));
  start = Clock::now();
  std::string back = qp::QuotedPrintableDecode(lines);
  Row((std::string(name) + " decode").c_str(), data.size(), Seconds(start));
}

// A loopback pair: a plain client socket sends, a TQelSocket session reads.
void SocketReads(const std::string& text) {
  qp::TQelSocket listener;
  if (!listener.Listen(0, false)) return;
  int port = listener.LocalPort();
  int client = -1;
  // Accept waits for a connection, so the client connects from another thread. The join after
  // Accept makes client hold the connected socket before sendAll copies it.
  std::thread connector([&] {
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  });
  qp::TQelSocket session;
  session.Attach(listener.Accept(), true);
  connector.join();
  auto sendAll = [client](std::string data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(client, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };

  // Sending on its own thread lets the session drain the 4 MiB while it arrives; a send from this
  // thread could block once the socket buffers fill.
  std::thread lines(sendAll, text);
  auto start = Clock::now();
  std::string line;
  std::size_t bytes = 0;
  while (bytes < text.size() && session.WaitForLine(line, 10)) bytes += line.size() + 2;
  Row("TQelSocket WaitForLine", bytes, Seconds(start));
  lines.join();

  // The closing ".\r\n" ends the message for ReadToStream.
  std::thread message(sendAll, text + ".\r\n");
  start = Clock::now();
  std::ostringstream sink;
  session.ReadToStream(sink, 10);
  Row("TQelSocket ReadToStream", sink.str().size(), Seconds(start));
  message.join();
  ::close(client);
}

}  // namespace

int main() {
  // 16 MiB of random bytes and of text feed every codec row.
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  std::string binary = RandomBytes(kSize);
  std::string text = Text(kSize);
  std::printf("%-34s %12s %10s\n", "codec", "bytes", "MB/s");
  LineCodec("base64 57-byte lines", binary, 57, qp::Base64EncodeLine, qp::Base64DecodeLine);
  LineCodec("uuencode 45-byte lines", binary, 45, qp::UUEncodeLine, qp::UUDecodeLine);
  QuotedPrintable("quoted-printable text", text);
  QuotedPrintable("quoted-printable binary", binary);
  SocketReads(Text(4 * 1024 * 1024));
  return 0;
}
