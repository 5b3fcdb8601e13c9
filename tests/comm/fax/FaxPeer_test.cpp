// The spandsp fax peer answers plain AT commands on its pseudo-terminals and
// connects a call between its two modems: the real peer that the fax engine
// tests rely on.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// Bounds only a hang: the peer answers at once on an idle machine.
constexpr auto kHangBound = 30s;

TEST(FaxPeer, AnswersClassAndModulationQueries) {
  QP_REQUIRE_PEER(FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
  FaxPeerProcess peer({"--modem2", "--timeout", "120"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  ModemLine modem(peer.Pty(0));
  ASSERT_TRUE(modem.ok());
  modem.Send("ATE0");
  EXPECT_NE(modem.ReadUntil("OK\r\n", kHangBound).find("OK"), std::string::npos);
  modem.Send("AT+FCLASS=?");
  std::string classes = modem.ReadUntil("OK\r\n", kHangBound);
  EXPECT_NE(classes.find("0,1"), std::string::npos) << classes;
  modem.Send("AT+FRM=?");
  std::string rates = modem.ReadUntil("OK\r\n", kHangBound);
  for (const char* code : {"24", "48", "72", "96", "121", "145"})
    EXPECT_NE(rates.find(code), std::string::npos) << code << " in " << rates;
}

TEST(FaxPeer, DialRingsTheOtherModemAndAnswerConnectsBoth) {
  QP_REQUIRE_PEER(FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
  FaxPeerProcess peer({"--modem2", "--timeout", "120", "--ring-ms", "500"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  ASSERT_EQ(peer.Ptys().size(), 2u);
  ModemLine caller(peer.Pty(0));
  ModemLine callee(peer.Pty(1));
  for (ModemLine* m : {&caller, &callee}) {
    m->Send("ATE0");
    m->ReadUntil("OK\r\n", kHangBound);
    m->Send("AT+FCLASS=1");
    ASSERT_NE(m->ReadUntil("OK\r\n", kHangBound).find("OK"), std::string::npos);
  }
  caller.Send("ATDT5551234");
  EXPECT_NE(callee.ReadUntil("RING", kHangBound).find("RING"), std::string::npos);
  callee.Send("ATA");
  // The answering modem sends its answer tone, then opens V.21 for its
  // frames; the caller reports the V.21 carrier.
  EXPECT_NE(callee.ReadUntil("CONNECT", kHangBound).find("CONNECT"), std::string::npos);
  EXPECT_NE(caller.ReadUntil("CONNECT", kHangBound).find("CONNECT"), std::string::npos);
}

TEST(FaxPeer, BusyLineIsReported) {
  QP_REQUIRE_PEER(FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
  FaxPeerProcess peer({"--modem2", "--timeout", "120", "--busy", "1"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();
  ModemLine caller(peer.Pty(0));
  caller.Send("ATE0");
  caller.ReadUntil("OK\r\n", kHangBound);
  caller.Send("AT+FCLASS=1");
  caller.ReadUntil("OK\r\n", kHangBound);
  caller.Send("ATDT5551234");
  EXPECT_NE(caller.ReadUntil("BUSY", kHangBound).find("BUSY"), std::string::npos);
}

// The value of key in a line of key=value words ("" when it has none).
std::string WordValue(const std::string& line, const std::string& key) {
  std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

// Two spandsp terminals back to back in simulated time: the measure that the
// fax benchmark holds our engines against.  It has to be a whole call by the
// rules: both ends content, every page received at the rate and resolution
// asked for, the line no faster than 14,400 bit/s, and the signals and frames
// by which the benchmark splits a call into its phases.
TEST(FaxPeer, ReferenceCallBetweenTwoTerminalsCarriesEveryPage) {
  QP_REQUIRE_PEER(FaxPeerProcess::Available(), "The fax peer (fax_peer, built with libspandsp)");
  TempDir dir;
  std::vector<std::filesystem::path> pages;
  for (int i = 1; i <= 3; ++i) {
    pages.push_back(dir.path() / ("p" + std::to_string(i) + ".pbm"));
    ASSERT_TRUE(MakeTextPage(pages.back(), "REFERENCE " + std::to_string(i), 1728, 1100, 40, 80));
  }
  auto tiff = dir.path() / "three.tif", back = dir.path() / "back.tif";
  auto result = dir.path() / "reference.txt";
  ASSERT_TRUE(MakeTiffFax(pages, true, tiff));
  CommandResult run = runCommand(programPath("fax_peer").string() + " --reference --send '" +
                                 tiff.string() + "' --receive '" + back.string() +
                                 "' --frames --modems v17 --result '" + result.string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  std::size_t at = run.output.find("REFERENCE ");
  ASSERT_NE(at, std::string::npos) << run.output;
  std::string summary = run.output.substr(at);
  EXPECT_EQ(WordValue(summary, "finished").substr(0, 1), "1") << summary;
  double callMs = std::atof(WordValue(summary, "call_ms").c_str());

  auto calls = ReadCallResults(result);
  ASSERT_EQ(calls.size(), 2u) << readFile(result);
  for (auto& call : calls) {
    EXPECT_EQ(call["status"], "0") << call["status_text"];
    EXPECT_EQ(call["bit_rate"], "14400");
    EXPECT_EQ(call["ecm"], "0");
    EXPECT_EQ(call["resolution"], "fine");
  }
  EXPECT_EQ(calls[0]["pages_rx"], "3");
  EXPECT_EQ(calls[1]["pages_tx"], "3");
  EXPECT_EQ(SplitTiffPages(back, dir.path()), 3);

  std::istringstream lines(readFile(result));
  std::string line;
  long bytes = 0;
  int signals = 0, pageAnswers = 0;
  std::string sequence;
  while (std::getline(lines, line)) {
    if (line.rfind("event=page end=0 ", 0) == 0) bytes += std::atol(WordValue(line, "bytes").c_str());
    if (line.rfind("event=on ", 0) == 0 || line.rfind("event=off ", 0) == 0) ++signals;
    if (line.rfind("frame dir=tx ", 0) == 0) {
      std::string type = WordValue(line, "type");
      sequence += type + " ";
      pageAnswers += type == "MCF";
    }
  }
  EXPECT_EQ(sequence, "CSI DIS TSI DCS CFR MPS MCF MPS MCF EOP MCF DCN ");
  EXPECT_EQ(pageAnswers, 3);
  EXPECT_GT(signals, 2 * 12) << "every frame burst, training and page starts and stops";
  ASSERT_GT(bytes, 0);
  // The pages alone take their bits at 14,400 bit/s; the handshakes come on top.
  EXPECT_GT(callMs, bytes * 8.0 / 14.4);
}

}  // namespace
}  // namespace qp::test
