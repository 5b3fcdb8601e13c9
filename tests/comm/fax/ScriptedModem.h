// A scripted fax modem on a pseudo-terminal for the Class 2 and Class 2.0
// tests: a thread reads what the port under test sends, splits it into
// command lines at CR (a DC1 or DC2 counts as a line of its own), logs
// them, and hands each to the test's script, which answers with result
// lines or data as a modem of that class reports them.  Commands the
// script leaves alone are answered "OK".
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/faxfile/BitOrder.h"
#include "comm/faxfile/FaxBitmap.h"
#include "comm/faxfile/MhEncoder.h"
#include "tests/support/PseudoTerminal.h"

namespace qp::test {

class ScriptedModem {
 public:
  // Returns true when it answered the line itself.
  using Script = std::function<bool(ScriptedModem&, const std::string& line)>;

  explicit ScriptedModem(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedModem() {
    stop_ = true;
    thread_.join();
  }
  ScriptedModem(const ScriptedModem&) = delete;
  ScriptedModem& operator=(const ScriptedModem&) = delete;

  const std::string& SlavePath() const { return pty_.SlavePath(); }
  // A result line, framed by CR LF as a modem in verbose mode sends it.
  void Line(const std::string& text) { Raw("\r\n" + text + "\r\n"); }
  void Raw(const std::string& bytes) { pty_.Write(bytes); }
  // The next bytes are page data up to an unpaired DLE and ETX (or the
  // Class 2.0 page ends "," ";" "."); the script then gets the line
  // "<DATA>" followed by the ending character, and the data (DLE pairs
  // undone) from Data().  With cutAfter the modem takes only that many
  // data bytes: the script then gets the line "<CUT>" and the bytes that
  // follow are read as commands again.
  void ExpectData(std::size_t cutAfter = 0) {
    cutAfter_ = cutAfter;
    dataMode_ = true;
  }
  std::vector<std::string> Pages() {
    std::lock_guard guard(lock_);
    return pages_;
  }
  std::vector<std::string> Commands() {
    std::lock_guard guard(lock_);
    return commands_;
  }
  bool Saw(const std::string& command) {
    std::lock_guard guard(lock_);
    for (const auto& c : commands_)
      if (c.find(command) != std::string::npos) return true;
    return false;
  }

 private:
  void Run() {
    std::string pending;
    while (!stop_) {
      pollfd p{pty_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(pty_.Master(), buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (dataMode_) {
          TakeData(c);
          continue;
        }
        if (c == 17 || c == 18) {
          Handle(std::string(1, c));
        } else if (c == '\r') {
          Handle(pending);
          pending.clear();
        } else if (c != '\n') {
          pending += c;
        }
      }
    }
  }

  void TakeData(char c) {
    if (dle_) {
      dle_ = false;
      if (c == 16) {
        data_ += c;
        return;
      }
      if (c == 3 || c == ',' || c == ';' || c == '.') {
        dataMode_ = false;
        {
          std::lock_guard guard(lock_);
          pages_.push_back(data_);
        }
        data_.clear();
        Handle(std::string("<DATA>") + c);
      }
      return;
    }
    if (c == 16) dle_ = true;
    else data_ += c;
    if (cutAfter_ == 0 || data_.size() < cutAfter_) return;
    dataMode_ = false;
    dle_ = false;
    data_.clear();
    Handle("<CUT>");
  }

  void Handle(const std::string& line) {
    {
      std::lock_guard guard(lock_);
      commands_.push_back(line);
    }
    if (script_ && script_(*this, line)) return;
    if (line.find("AT") != std::string::npos) Line("OK");
  }

  PseudoTerminal pty_;
  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::vector<std::string> pages_;
  std::atomic<bool> dataMode_{false};
  std::size_t cutAfter_ = 0;
  bool dle_ = false;
  std::string data_;
};

// A page in Modified Huffman coding, least significant bit first.
inline std::string CodedPage(const qp::comm::FaxBitmap& page) {
  std::string coded;
  {
    qp::comm::MhEncoder enc(coded);  // its last bits reach coded when it ends
    for (int y = 0; y < page.height; ++y) enc.line(page.line(y), page.width);
    enc.endPage();
  }
  return coded;
}

// Bytes as a modem passes them on: every DLE doubled (and, for a block
// that ends, DLE ETX at the end).
inline std::string DleDoubled(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 32 + 2);
  for (char c : bytes) {
    out += c;
    if (c == 16) out += c;
  }
  return out;
}
inline std::string DleFramed(const std::string& bytes) {
  return DleDoubled(bytes) + std::string("\x10\x03", 2);
}

// A page coded as a modem delivers it: Modified Huffman, least significant
// bit first (reversed for a Class 2 modem, which sends the first bit in
// the most significant place), DLE doubled, ended by DLE ETX.
inline std::string ModemPageData(const qp::comm::FaxBitmap& page, bool reversed) {
  std::string coded = CodedPage(page);
  if (reversed) qp::comm::ReverseBitOrder(coded);
  return DleFramed(coded);
}

// A test page: a black bar whose place depends on n.
inline qp::comm::FaxBitmap TestPage(int n, int height = 120) {
  qp::comm::FaxBitmap page(1728, height);
  for (int y = 10 * n; y < 10 * n + 20 && y < height; ++y)
    for (int x = 100 * n; x < 100 * n + 300; ++x) page.setPixel(x, y, true);
  return page;
}

// A Class 2/2.0 modem slower than the rate asked of it: capabilities
// commands (prefix "AT+FDCC=" or "AT+FCC=", rate character third after it)
// asking a rate character above best are answered ERROR, the others OK;
// every other line goes to next.
inline ScriptedModem::Script RefusingRatesAbove(std::string capabilities, char best, ScriptedModem::Script next) {
  return [capabilities, best, next](ScriptedModem& m, const std::string& line) {
    const std::size_t at = line.find(capabilities);
    if (at == std::string::npos) return next(m, line);
    const std::size_t rate = at + capabilities.size() + 2;
    m.Line(rate < line.size() && line[rate] <= best ? "OK" : "ERROR");
    return true;
  };
}

// The rate characters of the capabilities commands among commands.
inline std::vector<std::string> CapabilityRates(const std::vector<std::string>& commands,
                                                const std::string& capabilities) {
  std::vector<std::string> rates;
  for (const std::string& command : commands) {
    const std::size_t at = command.find(capabilities);
    if (at != std::string::npos) rates.push_back(command.substr(at + capabilities.size() + 2, 1));
  }
  return rates;
}

}  // namespace qp::test
