// The serial dispatcher with its three port threads on pseudo-terminals:
// a megabyte each way at two speeds, flow control held and released in
// both directions, triggers on the live stream with handlers coming and
// going, the timer tick, a port in use, a device that goes away, a close
// from inside a handler, and a thousand open/close cycles that must leave
// no thread, descriptor or memory behind.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "comm/core/ErrorCodes.h"
#include "comm/core/QkExceptions.h"
#include "comm/serial/Win32Dispatcher.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TestEnv.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qp::comm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qp::test::PseudoTerminal;

// Waits until pred holds; the default limit only ends a hang.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return data;
}

// Takes everything waiting in the receive buffer.
void Drain(TQkBaseDispatcher& port, std::string& into) {
  char c;
  while (port.GetChar(c) == 0) into.push_back(c);
}

std::size_t CountEntries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class SerialDispatcherSpeed : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SerialDispatcherSpeed, MegabyteEachWayNothingLostOrReordered) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), GetParam(), kParityNone, 8, 1, 8192, 8192), 0);
  const std::size_t size = 1 << 20;
  std::string toPort = Pattern(size, 1);
  std::string fromPort = Pattern(size, 2);
  std::string peerGot;
  std::thread peer([&] {
    std::thread writer([&] { pty.Write(toPort, 60s); });
    peerGot = pty.Read(size, 60s);
    writer.join();
  });
  std::string got;
  std::size_t sent = 0;
  auto deadline = Clock::now() + 60s;
  while ((got.size() < size || sent < size) && Clock::now() < deadline) {
    std::size_t room = std::min<std::size_t>(port.OutBuffFree(), size - sent);
    if (room > 0) {
      ASSERT_EQ(port.PutBlock(fromPort.data() + sent, room), 0);
      sent += room;
    }
    std::size_t before = got.size();
    Drain(port, got);
    if (room == 0 && got.size() == before) std::this_thread::sleep_for(1ms);
  }
  peer.join();
  EXPECT_EQ(sent, size);
  EXPECT_TRUE(got == toPort) << "received " << got.size() << " bytes";
  EXPECT_TRUE(peerGot == fromPort) << "peer received " << peerGot.size() << " bytes";
  EXPECT_EQ(port.GetLineError(), 0);
  EXPECT_EQ(port.TakeDeviceError(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bauds, SerialDispatcherSpeed, ::testing::Values(19200u, 115200u));

TEST(SerialDispatcher, TransmitHeldByXoffAndReleasedByXon) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 4096, 4096), 0);
  ASSERT_EQ(port.SetSWFlow(3000, 300, kSWFlowTransmit), 0);
  // The terminal takes its input in order: once the byte after the XOFF
  // has reached the port, the XOFF has stopped the output.
  ASSERT_EQ(pty.Write("\x13m"), 2u);
  ASSERT_TRUE(WaitFor([&] { return port.InBuffUsed() == 1; }));
  std::string got;
  Drain(port, got);
  EXPECT_EQ(got, "m");  // the XOFF is no data
  ASSERT_EQ(port.PutString("held back"), 0);
  EXPECT_EQ(pty.ReadFor(300ms), "");
  EXPECT_EQ(port.OutBuffUsed(), 9u);  // the stopped device takes nothing: waiting in the ring
  ASSERT_EQ(pty.Write("\x11"), 1u);
  EXPECT_EQ(pty.Read(9), "held back");
  // A write that waited is never sent twice: what follows it comes next.
  ASSERT_EQ(port.PutString("next"), 0);
  EXPECT_EQ(pty.Read(4), "next");
}

TEST(SerialDispatcher, ReceiveFlowMarksReachThePeer) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 115200, kParityNone, 8, 1, 4096, 4096), 0);
  ASSERT_EQ(port.SetSWFlow(2000, 200, kSWFlowReceive), 0);
  std::string data(3000, 'r');
  ASSERT_EQ(pty.Write(data), data.size());
  EXPECT_EQ(pty.Read(1), "\x13");  // buffer-full mark reached
  ASSERT_TRUE(WaitFor([&] { return port.InBuffUsed() == 3000; }));
  std::string got;
  Drain(port, got);
  EXPECT_EQ(pty.Read(1), "\x11");  // drained below the resume mark
  EXPECT_EQ(got, data);
}

TEST(SerialDispatcher, HardwareHandshakeStopsReadingUntilDrained) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 115200, kParityNone, 8, 1, 4096, 4096), 0);
  ASSERT_EQ(port.SetHWFlow(2000, 200, kHWFlowUseRTS | kHWFlowRequireCTS), 0);
  const std::size_t size = 256 * 1024;
  std::string data = Pattern(size, 3);
  std::atomic<std::size_t> written{0};
  std::thread peer([&] { written = pty.Write(data, 30s); });
  // Nobody reads: the port holds, the terminal's queue fills, the peer stalls.
  EXPECT_TRUE(WaitFor([&] { return port.ReceiveHeld(); }));
  std::uint32_t held = port.InBuffUsed();
  EXPECT_GE(held, 2000u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(port.InBuffUsed(), held);  // nothing more was read while held
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    Drain(port, got);
    return got.size() == size;
  }, 30s));
  peer.join();
  EXPECT_EQ(written.load(), size);
  EXPECT_TRUE(got == data);
}

TEST(SerialDispatcher, FullBufferIsReadIntoAgainAfterALittleIsTaken) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  std::string data = Pattern(20000, 4);
  ASSERT_EQ(pty.Write(data), data.size());
  ASSERT_TRUE(WaitFor([&] { return port.InBuffUsed() == kReceiveBufferSize; }));
  std::string got;
  char c;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(port.GetChar(c), 0);
    got.push_back(c);
  }
  // Too little room to resume at once; the next tick fills it.
  EXPECT_TRUE(WaitFor([&] { return port.InBuffUsed() == kReceiveBufferSize; }));
  ASSERT_TRUE(WaitFor([&] {
    Drain(port, got);
    return got.size() == data.size();
  }));
  EXPECT_TRUE(got == data);
}

TEST(SerialDispatcher, DataTriggersWhileHandlersComeAndGo) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  int ok = port.AddDataTriggerString("ok", true);
  std::atomic<int> hits{0};
  std::string consumed;
  std::atomic<bool> stop{false};
  std::atomic<int> churn{0};
  port.RegisterProcHandler([&](std::uint32_t msg, std::uintptr_t handle, std::intptr_t) {
    if (msg != APW_TRIGGERDATA || static_cast<int>(handle) != ok) return;
    // Every 200th delivery waits until the churner has come round twice,
    // so that handlers come and go in the middle of deliveries however the
    // two threads are scheduled.
    if (++hits % 200 == 1) {
      int seen = churn.load();
      EXPECT_TRUE(WaitFor([&] { return churn.load() >= seen + 2; })) << hits.load();
    }
    char c = 0;
    while (c != 'K' && port.GetChar(c) == 0) consumed.push_back(c);
  });
  std::thread churner([&] {
    while (!stop) {
      int token = port.RegisterProcHandler([](std::uint32_t, std::uintptr_t, std::intptr_t) {});
      int timer = port.AddTimerTrigger();
      port.SetTimerTrigger(timer, 1, true);
      port.DeregisterProcHandler(token);
      port.RemoveTrigger(timer);
      ++churn;
    }
  });
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "OK\r\n";
  ASSERT_EQ(pty.Write(lines), lines.size());
  EXPECT_TRUE(WaitFor([&] { return hits.load() == 2000; }, 60s)) << hits.load();
  stop = true;
  churner.join();
  EXPECT_GT(churn.load(), 0);
  EXPECT_EQ(hits.load(), 2000);
  EXPECT_EQ(consumed.size(), lines.size() - 2);  // all but the final CR LF
}

TEST(SerialDispatcher, TimerTriggerRunsOnTheTick) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  std::atomic<int> fired{0};
  std::atomic<int> laterFired{0};
  int timer = port.AddTimerTrigger();
  int later = port.AddTimerTrigger();
  port.RegisterProcHandler([&](std::uint32_t msg, std::uintptr_t handle, std::intptr_t) {
    if (msg == APW_TRIGGERTIMER && static_cast<int>(handle) == timer) ++fired;
    if (msg == APW_TRIGGERTIMER && static_cast<int>(handle) == later) ++laterFired;
  });
  auto start = Clock::now();
  ASSERT_EQ(port.SetTimerTrigger(timer, 2, true), 0);
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 1; }));
  EXPECT_GE(Clock::now() - start, 100ms);
  // A timer of twice the span started now fires after the first would have
  // fired again, had it stayed active.
  ASSERT_EQ(port.SetTimerTrigger(later, 4, true), 0);
  ASSERT_TRUE(WaitFor([&] { return laterFired.load() == 1; }));
  EXPECT_EQ(fired.load(), 1);  // once, then inactive
}

TEST(SerialDispatcher, PortInUseIsRefused) {
  PseudoTerminal pty;
  TQkWin32Dispatcher first(nullptr);
  TQkWin32Dispatcher second(nullptr);
  ASSERT_EQ(first.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  EXPECT_EQ(second.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), -5);
  EXPECT_EQ(second.ThreadCount(), 0);
  first.ClosePort();
  EXPECT_EQ(second.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  qp::test::TempDir dir;
  TQkWin32Dispatcher third(nullptr);
  EXPECT_EQ(third.OpenPort((dir.path() / "none").string(), 19200, 0, 8, 1, 8192, 8192), -2);
}

TEST(SerialDispatcher, VanishedDeviceEndsReadsAndReportsIt) {
  PseudoTerminal pty;
  TQkWin32Dispatcher port(nullptr);
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  int carrier = port.AddStatusTrigger(kStatusModem);
  port.SetStatusTrigger(carrier, kMsrDeltaDcd, true);
  std::atomic<int> statusEvents{0};
  port.RegisterProcHandler([&](std::uint32_t msg, std::uintptr_t handle, std::intptr_t) {
    if (msg == APW_TRIGGERSTATUS && static_cast<int>(handle) == carrier) ++statusEvents;
  });
  ASSERT_EQ(pty.Write("last words"), 10u);
  ASSERT_TRUE(WaitFor([&] { return port.InBuffUsed() == 10; }));
  pty.CloseMaster();
  ASSERT_TRUE(WaitFor([&] { return port.DeviceVanished(); }));
  EXPECT_TRUE(WaitFor([&] { return statusEvents.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !port.Listening(); }));
  EXPECT_EQ(port.TakeDeviceError(), ecDeviceRead);
  std::string got;
  Drain(port, got);
  EXPECT_EQ(got, "last words");
  // Writing to a device that is gone fails and says so on the next send.
  ASSERT_EQ(port.PutString("anyone?"), 0);
  EXPECT_TRUE(WaitFor([&] { return port.PutChar('x') == ecDeviceWrite; }));
  // The close does not wait the three seconds it gives output to drain.
  auto start = Clock::now();
  port.ClosePort();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(port.ThreadCount(), 0);
}

TEST(SerialDispatcher, CloseFromInsideAHandlerFinishesAfterIt) {
  PseudoTerminal pty;
  auto port = std::make_unique<TQkWin32Dispatcher>(nullptr);
  ASSERT_EQ(port->OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  port->AddDataTriggerString("BYE", false);
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  port->RegisterProcHandler([&](std::uint32_t msg, std::uintptr_t, std::intptr_t) {
    if (msg != APW_TRIGGERDATA) return;
    ++calls;
    port->ClosePort();  // on the dispatch thread
    returned = true;
  });
  ASSERT_EQ(pty.Write("BYE BYE"), 7u);
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(WaitFor([&] { return port->ThreadCount() == 0; }));
  EXPECT_EQ(calls.load(), 1);  // delivery stopped after the close
  EXPECT_FALSE(port->IsOpen());
  // The same dispatcher opens again once the close has finished.
  ASSERT_EQ(port->OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  ASSERT_EQ(port->PutString("again"), 0);
  EXPECT_EQ(pty.Read(5), "again");
  // Nothing is left to drain: the close does not wait its three seconds.
  auto start = Clock::now();
  port.reset();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(SerialDispatcher, StartingTwiceOrStoppingAStoppedDispatcherRaises) {
  PseudoTerminal pty;
  struct Exposed : TQkWin32Dispatcher {
    Exposed() : TQkWin32Dispatcher(nullptr) {}
    using TQkWin32Dispatcher::StartDispatcher;
    using TQkWin32Dispatcher::StopDispatcher;
  } port;
  ASSERT_EQ(port.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
  try {
    port.StartDispatcher();
    ADD_FAILURE();
  } catch (const EQkException& e) {
    EXPECT_STREQ(e.what(), "Dispatcher already started");
  }
  port.ClosePort();
  try {
    port.StopDispatcher();
    ADD_FAILURE();
  } catch (const EQkException& e) {
    EXPECT_STREQ(e.what(), "Dispatcher not running");
  }
}

TEST(SerialDispatcher, ThousandOpenCloseCyclesLeaveNothingBehind) {
  PseudoTerminal pty;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      pty.Write("ping", 20ms);
      pty.ReadFor(1ms);
    }
  });
  auto cycle = [&](TQkWin32Dispatcher& port) {
    ASSERT_EQ(port.OpenPort(pty.SlavePath(), 19200, kParityNone, 8, 1, 8192, 8192), 0);
    port.AddDataTriggerString("ping", false);
    port.PutString("pong");
    port.ClosePort();
  };
  {
    TQkWin32Dispatcher warm(nullptr);
    cycle(warm);
  }
  std::size_t tasks = CountEntries("/proc/self/task");
  std::size_t fds = CountEntries("/proc/self/fd");
  std::size_t heap = HeapInUse();
  TQkWin32Dispatcher reused(nullptr);
  for (int i = 0; i < 500; ++i) cycle(reused);
  for (int i = 0; i < 500; ++i) {
    TQkWin32Dispatcher fresh(nullptr);
    cycle(fresh);
  }
  EXPECT_EQ(reused.ThreadCount(), 0);
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds + 2);  // the reused port's two wake-up descriptors
  EXPECT_LT(HeapInUse(), heap + 256 * 1024);  // one leaked port would be 16 KB of buffers each
  stop = true;
  peer.join();
}

}  // namespace
}  // namespace qp::comm
