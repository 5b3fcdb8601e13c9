// A dispatcher over an in-memory device for the tests of the dispatcher
// core: the test feeds "received" bytes, drives the reading and trigger
// checks itself, and sees what was written and applied.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "comm/serial/BaseDispatcher.h"

namespace qp::comm::test {

class FakeDispatcher : public TQkBaseDispatcher {
 public:
  FakeDispatcher() : TQkBaseDispatcher(nullptr) {}
  ~FakeDispatcher() override { ClosePort(); }

  int Open(std::uint32_t inSize = 8192, std::uint32_t outSize = 8192) {
    return OpenPort("fake", 19200, kParityNone, 8, 1, inSize, outSize);
  }

  std::string incoming;        // bytes the device holds
  bool failReads = false;      // the next reads fail
  std::string sent;            // bytes handed to the device side
  std::string immediate;       // flow characters sent at once
  int lineStateApplied = 0;
  int spaceFreed = 0;
  int readCalls = 0;

  // Drains the transmit ring as an output thread would.
  void DrainTransmit() {
    for (auto chunk = TakeTransmitChunk(); !chunk.empty(); chunk = TakeTransmitChunk()) {
      sent.append(chunk);
      AdvanceTransmitTail(chunk.size());
    }
  }
  // Reads everything in and runs the data triggers until quiet.
  void Receive(const std::string& bytes) {
    incoming += bytes;
    ReadIntoBuffer();
    while (CheckDataTriggers()) {
    }
  }

 protected:
  int EscapeFunction(int) override { return 0; }
  int PurgeQueue(int which) override {
    if (which == 1) incoming.clear();
    return 0;
  }
  std::uint32_t ClearError(TLineStatus& status) override {
    status.InQueue = static_cast<std::uint32_t>(failReads ? 5 : incoming.size());
    return 0;
  }
  int GetLineState(TLineSettings& settings) override {
    settings = applied_;
    return 0;
  }
  int ReadDevice(char* buffer, std::size_t size) override {
    ++readCalls;
    if (failReads) return -1;
    std::size_t n = std::min(size, incoming.size());
    incoming.copy(buffer, n);
    incoming.erase(0, n);
    return static_cast<int>(n);
  }
  int SetLineState(const TLineSettings& settings) override {
    ++lineStateApplied;
    applied_ = settings;
    return 0;
  }
  int WriteDevice(const char* buffer, std::size_t size) override {
    CopyToTransmitRing(buffer, size);
    return static_cast<int>(size);
  }
  bool SetupQueues(std::uint32_t, std::uint32_t) override { return true; }
  void StartDispatcher() override { Running = true; }
  void StopDispatcher() override { Running = false; }
  int OpenDevice(const std::string&, std::uint32_t, std::uint32_t) override { return 3; }
  int CloseDevice() override { return 0; }
  std::uint32_t LastSystemError() override { return 0; }
  void ReceiveSpaceFreed() override { ++spaceFreed; }
  void SendImmediate(char c) override { immediate.push_back(c); }

 private:
  TLineSettings applied_;
};

}  // namespace qp::comm::test
