// What the fax component tests share: serving the test thread's window
// messages until a condition holds, and a record of a fax component's
// log, error and finish events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/fax/QkFax.h"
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

}  // namespace qp::test
