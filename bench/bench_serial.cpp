// Serial port costs on a pseudo-terminal pair: throughput each way through
// the dispatcher with its three threads against a bare read/write loop on
// the same kind of pair in the same run, process CPU per megabyte, the cost
// of matching the received stream against 1, 10 and 50 data triggers, and
// the CPU an open port takes while nothing happens.  Prints one table.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "comm/serial/DataTrigger.h"
#include "comm/serial/Win32Dispatcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qp::comm::TQkWin32Dispatcher;

constexpr std::size_t kMegabytes = 16;
// 16 << 20 = 16,777,216 bytes, so a "MB" in the table is a mebibyte.
constexpr std::size_t kSize = kMegabytes << 20;

// Sums user and system time for the whole process, so the dispatcher's threads and the bench's
// writer and reader threads all count.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Pair {
  int master = -1;
  int slave = -1;
  std::string path;
  Pair() {
    char name[256] = {};
    termios raw{};
    // A raw terminal passes every byte unchanged, with no echo, line editing or newline
    // translation, so the byte counts on both ends agree.
    cfmakeraw(&raw);
    openpty(&master, &slave, name, &raw, nullptr);
    // The slave's path is what OpenPort is given; the master stays with the bench.
    path = name;
  }
  ~Pair() {
    close(master);
    close(slave);
  }
};

void WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Writes at most 64 KiB at a time; when a write on the nonblocking descriptor takes nothing,
    // the loop polls up to 100 ms for room and then tries again.
    ssize_t n = write(fd, data + done, std::min<std::size_t>(size - done, 65536));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

// Counts bytes only and discards them; it returns once size bytes have arrived.
void ReadAll(int fd, std::size_t size) {
  std::vector<char> buffer(65536);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 100);
    }
  }
}

struct Result {
  double megabytesPerSecond;
  double cpuMsPerMegabyte;
};

template <typename Body>
Result Measure(Body body) {
  double cpu = CpuSeconds();
  auto start = Clock::now();
  body();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Both figures are over the fixed 16 MB; for example, 2 s of wall time and 0.8 s of CPU give 8
  // MB/s and 50 CPU ms/MB.
  return {kMegabytes / wall, (CpuSeconds() - cpu) * 1000 / kMegabytes};
}

// The bare loop: a writer thread on one side, a reader on the other.
Result Bare(bool towardSlave, const std::string& data) {
  Pair pair;
  fcntl(pair.master, F_SETFL, O_NONBLOCK);
  fcntl(pair.slave, F_SETFL, O_NONBLOCK);
  // towardSlave means the master writes and the slave reads; false reverses the direction.
  int from = towardSlave ? pair.master : pair.slave;
  int to = towardSlave ? pair.slave : pair.master;
  return Measure([&] {
    std::thread writer([&] { WriteAll(from, data.data(), data.size()); });
    ReadAll(to, data.size());
    writer.join();
  });
}

Result PortReceives(const std::string& data, int triggers) {
  Pair pair;
  // Only the master is made nonblocking; the slave end is opened by the port from its path.
  fcntl(pair.master, F_SETFL, O_NONBLOCK);
  TQkWin32Dispatcher port(nullptr);
  port.OpenPort(pair.path, 115200, 0, 8, 1, 8192, 8192);
  // Each trigger gets a distinct pattern, so with 50 triggers every received byte is tested
  // against 50 patterns.
  for (int i = 0; i < triggers; ++i) port.AddDataTriggerString("NO MATCH " + std::to_string(i), true);
  return Measure([&] {
    std::thread writer([&] { WriteAll(pair.master, data.data(), data.size()); });
    std::size_t got = 0;
    char c;
    while (got < data.size()) {
      // GetChar returns 0 when it handed over a byte; otherwise the loop yields and asks again, so
      // this polling loop's CPU also counts in the result.
      if (port.GetChar(c) == 0) {
        ++got;
      } else {
        std::this_thread::yield();
      }
    }
    writer.join();
  });
}

Result PortSends(const std::string& data) {
  Pair pair;
  fcntl(pair.master, F_SETFL, O_NONBLOCK);
  TQkWin32Dispatcher port(nullptr);
  port.OpenPort(pair.path, 115200, 0, 8, 1, 8192, 8192);
  return Measure([&] {
    std::thread reader([&] { ReadAll(pair.master, data.size()); });
    std::size_t sent = 0;
    while (sent < data.size()) {
      // Offers at most as many bytes as the output buffer has free; sent advances only when
      // PutBlock returns 0, so a refused block is offered again.
      std::size_t room = std::min<std::size_t>(port.OutBuffFree(), data.size() - sent);
      if (room > 0 && port.PutBlock(data.data() + sent, room) == 0) {
        sent += room;
      } else {
        std::this_thread::yield();
      }
    }
    reader.join();
  });
}

// Nanoseconds per byte to feed every byte to n triggers.
double MatchCost(int n, const std::string& data) {
  std::vector<qp::comm::TDataTrigger> triggers(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) triggers[static_cast<std::size_t>(i)].Assign("CONNECT " + std::to_string(i), true);
  std::size_t hits = 0;
  auto start = Clock::now();
  for (char c : data) {
    for (auto& t : triggers) hits += t.Match(c) ? 1 : 0;
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  // The count is read, so the matching has a result that is used; it never equals size_t(-1).
  if (hits == static_cast<std::size_t>(-1)) std::puts("");
  // For example, 4 MiB matched in 42 ms gives about 10 ns per byte.
  return ns / static_cast<double>(data.size());
}

double IdlePercent() {
  Pair pair;
  TQkWin32Dispatcher port(nullptr);
  port.OpenPort(pair.path, 19200, 0, 8, 1, 8192, 8192);
  // The 200 ms pause lets the port's start-up pass before the quiet interval is timed.
  std::this_thread::sleep_for(200ms);
  double cpu = CpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(3s);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 3 ms of CPU over 3 s of wall time gives 0.1% of a core.
  return (CpuSeconds() - cpu) / wall * 100;
}

}  // namespace

int main() {
  std::string data(kSize, '\0');
  std::uint32_t x = 7;
  for (auto& c : data) {
    // A fixed-seed recurrence, so every run sends the same 16 MB; each char keeps the bits of the
    // state from bit 23 upward.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  Result bareIn = Bare(true, data);
  Result bareOut = Bare(false, data);
  Result portIn = PortReceives(data, 0);
  Result portOut = PortSends(data);
  // The 50-trigger run follows the send run, and like the plain receive it is compared with
  // bareIn.
  Result portIn50 = PortReceives(data, 50);

  std::printf("%-46s %10s %12s %10s\n", "measurement", "MB/s", "CPU ms/MB", "vs bare");
  auto row = [](const char* name, const Result& r, const Result& bare) {
    std::printf("%-46s %10.1f %12.2f %9.0f%%\n", name, r.megabytesPerSecond, r.cpuMsPerMegabyte,
                100 * r.megabytesPerSecond / bare.megabytesPerSecond);
  };
  // A bare row is compared with itself, so its "vs bare" column always shows 100%.
  row("bare pty loop, into the slave side", bareIn, bareIn);
  row("bare pty loop, out of the slave side", bareOut, bareOut);
  row("port receives (GetChar), no triggers", portIn, bareIn);
  row("port receives (GetChar), 50 data triggers", portIn50, bareIn);
  row("port sends (PutBlock)", portOut, bareOut);
  // Trigger matching is timed on the first 4 MiB of the data only.
  std::string sample = data.substr(0, 4 << 20);
  for (int n : {1, 10, 50})
    std::printf("%-46s %10s %12s %10s  %.2f ns/byte\n",
                ("trigger matching, " + std::to_string(n) + " data triggers").c_str(), "", "", "",
                MatchCost(n, sample));
  std::printf("%-46s %10s %12s %10s  %.3f%% of a core\n", "open quiet port, idle CPU", "", "", "",
              IdlePercent());
  return 0;
}
