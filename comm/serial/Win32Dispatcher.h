// TQkWin32Dispatcher: the dispatcher of a serial port of the dlWin32 device
// layer, here a termios device (platform/SerialDevice).  It implements the
// device operations and runs the three port threads:
//
//   event thread     waits in poll() on the device and its wake-up
//                    descriptor; hands each line event (received bytes,
//                    modem-line change, hang-up) to the dispatch thread
//                    and waits until it has been processed
//   dispatch thread  reads the bytes into the receive buffer, checks the
//                    triggers and delivers their events; wakes every 50 ms
//                    to run the timer and status triggers
//   output thread    writes the transmit ring to the device, waiting for
//                    the device to take more when it is full or held by
//                    flow control (a write is never issued twice)
//
// Every thread is started by StartDispatcher and joined by its owner
// before the buffers are freed: the device side (event and output thread)
// when the device closes, the dispatch thread by StopDispatcher or, when
// the port is closed from inside one of its handlers, by the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "comm/serial/BaseDispatcher.h"
#include "comm/serial/Signal.h"
#include "platform/SerialDevice.h"

namespace qp::comm {

// Line-event bits handed from the event thread to the dispatch thread.
enum : std::uint32_t {
  kEventReceived = 0x0001,
  kEventModemLines = 0x0008,
  kEventLineError = 0x0080,
  kEventHangUp = 0x4000,
};

class TQkWin32Dispatcher : public TQkBaseDispatcher {
 public:
  explicit TQkWin32Dispatcher(TQkBaseComponent* owner);
  ~TQkWin32Dispatcher() override;

  // Whether the event thread is still listening to the device (false after
  // a failed wait or once the device went away).
  bool Listening() const { return listening_.load(); }
  // How many port threads are running now.
  int ThreadCount() const;

 protected:
  int EscapeFunction(int code) override;
  int PurgeQueue(int which) override;
  std::uint32_t ClearError(TLineStatus& status) override;
  int GetLineState(TLineSettings& settings) override;
  int ReadDevice(char* buffer, std::size_t size) override;
  int SetLineState(const TLineSettings& settings) override;
  int WriteDevice(const char* buffer, std::size_t size) override;
  bool SetupQueues(std::uint32_t inSize, std::uint32_t outSize) override;
  void StartDispatcher() override;
  void StopDispatcher() override;
  int OpenDevice(const std::string& name, std::uint32_t inSize, std::uint32_t outSize) override;
  int CloseDevice() override;
  std::uint32_t LastSystemError() override { return lastSystemError_.load(); }
  void ReceiveSpaceFreed() override { eventWake_.Set(); }
  void SendImmediate(char c) override;
  void AwaitPreviousClose() override;
  bool OnDispatchThread() const override { return std::this_thread::get_id() == dispatchId_.load(); }

 private:
  void EventThread();
  void DispatchThread();
  void OutputThread();
  void ProcessLineEvent(std::uint32_t mask);
  void RunStatusLoop();
  void RunTimers();
  void WriteBuffer(bool& blocked);
  bool HandleFlushRequest();
  void Report(int code, const std::string& what);
  void StartThread(std::thread& thread, void (TQkWin32Dispatcher::*body)());
  void JoinDeviceThreads();
  void JoinThread(std::thread& thread, const char* name);

  platform::SerialDevice device_;
  std::mutex deviceLock_;
  std::atomic<std::uint32_t> lastSystemError_{0};
  platform::SerialSettings settings_;
  std::uint32_t appliedLines_ = 0;

  std::thread eventThread_;
  std::thread dispatchThread_;
  std::atomic<std::thread::id> dispatchId_{};  // set by the dispatch thread itself
  std::thread outputThread_;
  std::atomic<int> threadsRunning_{0};
  std::atomic<bool> listening_{false};
  TSignal started_;

  platform::WakeEvent eventWake_;
  platform::WakeEvent outputWake_;
  TSignal lineEvent_;
  std::atomic<std::uint32_t> lineMask_{0};
  TSignal ready_;
  std::atomic<bool> flushRequested_{false};
  TSignal flushDone_;
  std::atomic<std::uint32_t> pendingLineErrors_{0};
};

}  // namespace qp::comm
