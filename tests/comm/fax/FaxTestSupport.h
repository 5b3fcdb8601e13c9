// What the fax component tests share: serving the test thread's window
// messages until a condition holds, a record of a fax component's log,
// error and finish events, and checks of the fax files a session leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "comm/fax/QkFax.h"
#include "comm/faxfile/FaxBitmap.h"
#include "platform/WindowMessages.h"

namespace qp::test {

// Serves the calling thread's messages (the components' notifications)
// until pred holds; false when the limit passed first.
template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    qp::platform::ProcessPendingMessages();
    if (!pred()) qp::platform::WaitMessage(std::chrono::milliseconds(20));
  }
  return true;
}

// The log codes, errors, file names (at each log of a new file) and the
// finish of a fax component's sessions.
struct FaxEventLog {
  std::vector<std::int32_t> logs, errors;
  std::vector<std::string> names;
  std::atomic<bool> finished{false};
  std::int32_t finishCode = 1;

  void Attach(qp::comm::TQkCustomAbstractFax& fax) {
    fax.OnFaxLog = [this](qp::comm::TQkCustomAbstractFax& f, std::int32_t code) {
      logs.push_back(code);
      if (code == qp::comm::lfaxReceiveStart) names.push_back(f.GetFaxFile());
    };
    fax.OnFaxError = [this](qp::comm::TQkCustomAbstractFax&, std::int32_t code) {
      errors.push_back(code);
    };
    fax.OnFaxFinish = [this](qp::comm::TQkCustomAbstractFax&, std::int32_t code) {
      finishCode = code;
      finished = true;
    };
  }
};

// Whether this process still has the file open.
inline bool HeldOpen(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path wanted = std::filesystem::weakly_canonical(file, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    std::filesystem::path target = std::filesystem::read_symlink(fd.path(), linkError);
    if (!linkError && target == wanted) return true;
  }
  return false;
}

// Where the chain of a QKF file's page headers ends after count pages (a
// page header of a page never completed would stand beyond it).
inline std::uintmax_t PageChainEnd(const std::filesystem::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uintmax_t at = 64;
  for (std::size_t page = 0; page < count && at + 16 <= bytes.size(); ++page) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    at += 16 + length;
  }
  return at;
}

// The first rows of a page.
inline qp::comm::FaxBitmap TopRows(const qp::comm::FaxBitmap& page, int rows) {
  qp::comm::FaxBitmap top(page.width, rows);
  std::size_t size = top.bits.size();
  top.bits = page.bits.substr(0, size);
  top.bits.resize(size, '\0');
  return top;
}

}  // namespace qp::test
