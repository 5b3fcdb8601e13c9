// A scripted port for the modem engine's tests: it records what the engine
// sends (pauses written as "<wN>"), matches fed bytes against the engine's
// data triggers one byte at a time as the dispatcher does (an avail event
// for the bytes before a match first, then the match), and fires the
// engine's timer when the test says so.  No thread, no clock.
#pragma once

#include <algorithm>
#include <map>
#include <string>

#include "comm/core/ErrorCodes.h"
#include "comm/modem/ModemPortLink.h"

namespace qp::comm::test {

class ScriptedPort : public ModemPortLink {
 public:
  struct DataTrigger {
    std::string text;
    bool ignoreCase = false;
  };

  int PutChar(char c) override {
    sent += c;
    return ecOK;
  }
  int GetChar(char& c) override {
    if (input.empty()) return ecBufferIsEmpty;
    c = input.front();
    input.erase(0, 1);
    return ecOK;
  }
  int AddDataTriggerString(const std::string& text, bool ignoreCase) override {
    if (text.size() > 21) return ecTriggerTooLong;
    const int handle = nextHandle_ += 8;
    data[handle] = DataTrigger{ignoreCase ? upper(text) : text, ignoreCase};
    return handle;
  }
  int AddTimerTrigger() override {
    const int handle = nextHandle_ += 8;
    timers[handle] = -1;
    return handle;
  }
  int SetTimerTrigger(int handle, std::int32_t ticks, bool activate) override {
    if (!timers.count(handle)) return ecBadTriggerHandle;
    timers[handle] = activate ? ticks : -1;
    return ecOK;
  }
  int RemoveTrigger(int handle) override {
    if (data.erase(handle) + timers.erase(handle) == 0) return ecBadTriggerHandle;
    return ecOK;
  }
  int SetAvailLength(int count) override {
    availLength = count;
    return ecOK;
  }
  int RegisterProcHandler(TriggerHandler h) override {
    handler = std::move(h);
    return 1;
  }
  int DeregisterProcHandler(int) override {
    handler = nullptr;
    return ecOK;
  }
  int SetBaud(std::int32_t b) override {
    baud = b;
    return ecOK;
  }
  void WaitTicks(std::int32_t ticks) override { sent += "<w" + std::to_string(ticks) + ">"; }

  // Bytes from the modem, as one read.
  void feed(const std::string& bytes) {
    for (char c : bytes) {
      input += c;
      window_ += c;
      if (window_.size() > 21) window_.erase(0, window_.size() - 21);
      std::vector<int> matched;
      size_t longest = 0;
      for (const auto& [handle, t] : data) {
        const std::string seen = t.ignoreCase ? upper(window_) : window_;
        if (seen.size() >= t.text.size() &&
            seen.compare(seen.size() - t.text.size(), t.text.size(), t.text) == 0) {
          matched.push_back(handle);
          longest = std::max(longest, t.text.size());
        }
      }
      if (matched.empty()) continue;
      const size_t before = input.size() - std::min(input.size(), longest);
      if (availLength > 0 && before >= static_cast<size_t>(availLength)) deliver(APW_TRIGGERAVAIL, before);
      for (auto it = matched.rbegin(); it != matched.rend(); ++it)
        if (data.count(*it)) deliver(APW_TRIGGERDATA, static_cast<std::uintptr_t>(*it));
      window_.clear();
    }
    if (availLength > 0 && input.size() >= static_cast<size_t>(availLength))
      deliver(APW_TRIGGERAVAIL, input.size());
  }

  // Fires the running timer; false when none runs.
  bool fireTimer() {
    for (auto& [handle, ticks] : timers)
      if (ticks >= 0) {
        lastTimerTicks = ticks;
        ticks = -1;
        deliver(APW_TRIGGERTIMER, static_cast<std::uintptr_t>(handle));
        return true;
      }
    return false;
  }
  // The ticks the running timer was started with, -1 when none runs.
  int runningTimer() const {
    for (const auto& [handle, ticks] : timers)
      if (ticks >= 0) return ticks;
    return -1;
  }
  size_t triggerCount() const { return data.size() + timers.size(); }
  bool armed(const std::string& text) const {
    return std::any_of(data.begin(), data.end(), [&](const auto& d) {
      return d.second.text == (d.second.ignoreCase ? upper(text) : text);
    });
  }

  std::string sent;
  std::string input;
  std::map<int, DataTrigger> data;
  std::map<int, std::int32_t> timers;  // ticks while running, -1 when stopped
  int availLength = 0;
  int lastTimerTicks = -1;
  std::int32_t baud = 19200;
  TriggerHandler handler;

 private:
  static std::string upper(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  }
  void deliver(std::uint32_t message, std::uintptr_t param1) {
    if (handler) handler(message, param1, 0);
  }

  int nextHandle_ = 0;
  std::string window_;
};

}  // namespace qp::comm::test
