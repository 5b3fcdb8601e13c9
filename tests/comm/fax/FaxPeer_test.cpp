// The spandsp fax peer answers plain AT commands on its pseudo-terminals and
// connects a call between its two modems: the real peer that the fax engine
// tests rely on.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/comm/fax/FaxPeerProcess.h"

namespace qp::test {
namespace {

// A raw descriptor onto one of the peer's modems.
class ModemLine {
 public:
  explicit ModemLine(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~ModemLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& command) {
    std::string line = command + "\r";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Reads until the text contains want or the limit passed.
  std::string ReadUntil(const std::string& want, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && got_.find(want) == std::string::npos) {
      char buf[256];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
      else ::usleep(10000);
    }
    std::string out = got_;
    std::size_t at = got_.find(want);
    got_ = at == std::string::npos ? std::string() : got_.substr(at + want.size());
    return out;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

using namespace std::chrono_literals;

TEST(FaxPeer, AnswersClassAndModulationQueries) {
  if (!FaxPeerProcess::Available()) GTEST_SKIP() << "fax_peer not built (no libspandsp)";
  FaxPeerProcess peer({"--modem2", "--timeout", "30"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  ModemLine modem(peer.Pty(0));
  ASSERT_TRUE(modem.ok());
  modem.Send("ATE0");
  EXPECT_NE(modem.ReadUntil("OK\r\n", 3s).find("OK"), std::string::npos);
  modem.Send("AT+FCLASS=?");
  std::string classes = modem.ReadUntil("OK\r\n", 3s);
  EXPECT_NE(classes.find("0,1"), std::string::npos) << classes;
  modem.Send("AT+FRM=?");
  std::string rates = modem.ReadUntil("OK\r\n", 3s);
  for (const char* code : {"24", "48", "72", "96", "121", "145"})
    EXPECT_NE(rates.find(code), std::string::npos) << code << " in " << rates;
}

TEST(FaxPeer, DialRingsTheOtherModemAndAnswerConnectsBoth) {
  if (!FaxPeerProcess::Available()) GTEST_SKIP() << "fax_peer not built (no libspandsp)";
  FaxPeerProcess peer({"--modem2", "--timeout", "40", "--ring-ms", "500"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  ASSERT_EQ(peer.Ptys().size(), 2u);
  ModemLine caller(peer.Pty(0));
  ModemLine callee(peer.Pty(1));
  for (ModemLine* m : {&caller, &callee}) {
    m->Send("ATE0");
    m->ReadUntil("OK\r\n", 3s);
    m->Send("AT+FCLASS=1");
    ASSERT_NE(m->ReadUntil("OK\r\n", 3s).find("OK"), std::string::npos);
  }
  caller.Send("ATDT5551234");
  EXPECT_NE(callee.ReadUntil("RING", 5s).find("RING"), std::string::npos);
  callee.Send("ATA");
  // The answering modem sends its answer tone, then opens V.21 for its
  // frames; the caller reports the V.21 carrier.
  EXPECT_NE(callee.ReadUntil("CONNECT", 8s).find("CONNECT"), std::string::npos);
  EXPECT_NE(caller.ReadUntil("CONNECT", 8s).find("CONNECT"), std::string::npos);
}

TEST(FaxPeer, BusyLineIsReported) {
  if (!FaxPeerProcess::Available()) GTEST_SKIP() << "fax_peer not built (no libspandsp)";
  FaxPeerProcess peer({"--modem2", "--timeout", "20", "--busy", "1"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  ModemLine caller(peer.Pty(0));
  caller.Send("ATE0");
  caller.ReadUntil("OK\r\n", 3s);
  caller.Send("AT+FCLASS=1");
  caller.ReadUntil("OK\r\n", 3s);
  caller.Send("ATDT5551234");
  EXPECT_NE(caller.ReadUntil("BUSY", 5s).find("BUSY"), std::string::npos);
}

}  // namespace
}  // namespace qp::test
