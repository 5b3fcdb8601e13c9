// The serial port component on pseudo-terminals named through the machine
// root's port map: errors of opening, flow thresholds, events on the
// owner's thread through the hidden window, the trace file, a close from
// inside an event, users told about opening and closing, and the mended
// open and close paths (nothing left open behind a failed open, a failed
// trace dump reported only after the close, no exception from the
// destructor).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "comm/core/ErrorCodes.h"
#include "comm/core/ErrorRoutines.h"
#include "comm/core/QkExceptions.h"
#include "comm/serial/ComPort.h"
#include "comm/serial/Win32Dispatcher.h"
#include "platform/WindowMessages.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

namespace fs = std::filesystem;
namespace pf = qp::platform;
using namespace std::chrono_literals;
using qp::test::PseudoTerminal;

// Serves the calling thread's messages until pred holds; the default limit
// only ends a hang.
template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 30s) {
  // The deadline is read once, so limit bounds the whole pump however many messages arrive; a
  // false return lets the caller's ASSERT report the hang instead of blocking the suite.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Events from the port reach this thread as window messages, so pred can only turn true after
    // they are served here; the second check skips the wait when serving them already did it, and
    // the 10 ms cap brings the loop back to the deadline test even when nothing is posted.
    pf::ProcessPendingMessages();
    if (!pred()) pf::WaitMessage(10ms);
  }
  return true;
}

// Counts the entries of a folder; pointed at /proc/self/task it counts this process's threads and
// at /proc/self/fd its open descriptors, which the tests compare before and after to find anything
// an open left behind.
std::size_t CountEntries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port number 2 is looked up in the com folder under the machine root, where COM2 is a link to
    // the pseudo-terminal's slave side, so every open of number 2 in these tests lands on pty.
    fs::create_directories(root.path() / "com");
    fs::create_symlink(pty.SlavePath(), root.path() / "com" / "COM2");
    port.SetComNumber(2);
    port.SetPromptForPort(false);
    port.SetInSize(8192);
    port.SetOutSize(8192);
  }

  // Members are destroyed in reverse order, so port closes before the pseudo-terminal and the root
  // folder it points into go away.
  qp::test::TempMachineRoot root;
  PseudoTerminal pty;
  TQkComPort port;
};

TEST_F(ComPortTest, NoPortNumberRaisesAndStaysClosed) {
  // 0 means no port is chosen; the open must throw, and ADD_FAILURE is reached only if it returns
  // instead.
  port.SetComNumber(0);
  try {
    port.SetOpen(true);
    ADD_FAILURE();
  } catch (const ENoPortSelected& e) {
    EXPECT_STREQ(e.what(), "The ComNumber property of the TQkComPort has not been set");
    EXPECT_EQ(e.ErrorCode(), ecNoPortSelected);
  }
  EXPECT_FALSE(port.Open());
}

TEST_F(ComPortTest, PortInUseAndMissingPort) {
  // Holds the same slave device open through a bare dispatcher, so the component's open of COM2
  // finds it busy.
  TQkWin32Dispatcher holder(nullptr);
  ASSERT_EQ(holder.OpenPort(pty.SlavePath(), 19200, 0, 8, 1, 8192, 8192), 0);
  try {
    port.SetOpen(true);
    ADD_FAILURE();
  } catch (const EAlreadyOpen& e) {
    EXPECT_STREQ(e.what(), "ie_Open - device already open");
  }
  EXPECT_FALSE(port.Open());
  // A port map entry may also be a file holding a device path and a line end; this one names a
  // path that does not exist, so the open throws EBadId rather than EAlreadyOpen.
  qp::test::writeFile(root.path() / "com" / "COM9", (root.path() / "no-such-tty").string() + "\n");
  port.SetComNumber(9);
  EXPECT_THROW(port.SetOpen(true), EBadId);
  // Once the holder lets go, the same component opens COM2, showing the failed opens left it
  // reusable.
  holder.ClosePort();
  port.SetComNumber(2);
  port.SetOpen(true);
  EXPECT_TRUE(port.Open());
}

TEST_F(ComPortTest, FlowThresholdDefaults) {
  port.SetInSize(4096);
  port.SetHWFlowOptions(hwfUseRTS);
  // With a 4096-byte input buffer the marks default to 3686 and 409, 90 and 10 percent of it with
  // the fractions dropped.
  EXPECT_EQ(port.BufferFull(), 3686);
  EXPECT_EQ(port.BufferResume(), 409);
  // 10000 exceeds the input buffer, so the full mark keeps 3686.
  port.SetBufferFull(10000);
  EXPECT_EQ(port.BufferFull(), 3686);
  // 4000 lies above the full mark and comes back as 368, a tenth of 3686.
  port.SetBufferResume(4000);
  EXPECT_EQ(port.BufferResume(), 368);
  // RS-485 mode clears the hardware flow options set above and turns the MSR shadow on.
  port.SetRS485Mode(true);
  EXPECT_EQ(port.HWFlowOptions(), 0);
  EXPECT_TRUE(port.UseMSRShadow());
  // Version and device layer are fixed: the setters leave v2.52 and dlWin32 in place.
  port.SetQkVersion("x");
  EXPECT_EQ(port.QkVersion(), "v2.52");
  port.SetDeviceLayer(TDeviceLayer::dlFossil);
  EXPECT_EQ(port.DeviceLayer(), TDeviceLayer::dlWin32);
}

TEST_F(ComPortTest, EventsArriveOnTheOwnersThread) {
  port.SetOpen(true);
  ASSERT_TRUE(port.Open());
  auto& d = port.CheckDispatcher();
  int ring = d.AddDataTriggerString("ring", true);
  int timer = d.AddTimerTrigger();
  int sent = d.AddStatusTrigger(kStatusOutSent);
  auto owner = std::this_thread::get_id();
  std::vector<std::string> seen;
  std::string read;
  // The general handler sees every message before the specific handler for it; the low byte of the
  // message is 1 for avail, 2 for data, 3 for timer and 4 for status, as the expected sequence at
  // the end shows.
  port.OnTrigger = [&](TQkCustomComPort&, std::uint16_t msg, std::uint16_t, std::uint16_t) {
    // Handlers must run on the thread that opened the port, which is the one serving messages in
    // PumpUntil.
    EXPECT_EQ(std::this_thread::get_id(), owner);
    seen.push_back("any" + std::to_string(msg & 0xFF));
  };
  // The data handler reads up to and including the G of RING, leaving the line end in the buffer
  // for the next avail event.
  port.OnTriggerData = [&](TQkCustomComPort& p, std::uint16_t handle) {
    EXPECT_EQ(handle, ring);
    seen.push_back("data");
    char c = 0;
    while (c != 'G' && p.CheckDispatcher().GetChar(c) == 0) read.push_back(c);
  };
  port.OnTriggerAvail = [&](TQkCustomComPort&, std::uint16_t count) {
    seen.push_back("avail" + std::to_string(count));
  };
  port.OnTriggerTimer = [&](TQkCustomComPort&, std::uint16_t handle) {
    EXPECT_EQ(handle, timer);
    seen.push_back("timer");
  };
  port.OnTriggerOutSent = [&](TQkCustomComPort&) { seen.push_back("sent"); };
  // The avail handler takes nothing, so the xx offered before the match is still there when the
  // data handler reads.
  ASSERT_EQ(pty.Write("xxRING\r\n"), 8u);
  ASSERT_TRUE(PumpUntil([&] { return read == "xxRING"; }));
  // A one-tick timer; the pump waits until its event arrives.
  d.SetTimerTrigger(timer, 1, true);
  ASSERT_TRUE(PumpUntil([&] { return seen.back() == "timer"; }));
  // A status trigger on output sent with threshold 0 fires once ATA\r has gone out, which the pty
  // side then reads back.
  d.SetStatusTrigger(sent, 0, true);
  d.PutString("ATA\r");
  ASSERT_TRUE(PumpUntil([&] { return seen.back() == "sent"; }));
  EXPECT_EQ(pty.Read(4), "ATA\r");
  // The avail threshold is 1: the bytes before the match are offered first,
  // and the line end after it once the match was taken.
  EXPECT_EQ(seen, (std::vector<std::string>{"any1", "avail2", "any2", "data", "any1", "avail2",
                                            "any3", "timer", "any4", "sent"}));
}

TEST_F(ComPortTest, TraceWrittenOnceToTheTraceFolder) {
  // Tracing is recorded while open and written to the trace folder under the machine root when the
  // port closes.
  port.SetTracing(TTraceLogState::tlOn);
  port.SetTraceName("QKCOM.TRC");
  port.SetOpen(true);
  port.CheckDispatcher().PutString("AT\r");
  EXPECT_EQ(pty.Read(3), "AT\r");
  ASSERT_EQ(pty.Write("OK"), 2u);
  std::string got;
  char c;
  ASSERT_TRUE(PumpUntil([&] {
    while (port.CheckDispatcher().GetChar(c) == 0) got.push_back(c);
    return got == "OK";
  }));
  port.SetOpen(false);
  fs::path file = root.path() / "trace" / "QKCOM.TRC";
  EXPECT_EQ(port.TraceFilePath(), file);
  // Transmitted and received bytes appear as separate sections, with the carriage return written
  // as [0D].
  EXPECT_EQ(qp::test::readFile(file), "Transmit: \r\nAT[0D]\r\n\r\nReceive: \r\nOK\r\n");
  // Closing turns tracing off, so the next open records nothing and no file appears again.
  EXPECT_EQ(port.Tracing(), TTraceLogState::tlOff);
  fs::remove(file);
  port.SetOpen(true);
  port.CheckDispatcher().PutString("AT\r");
  port.SetOpen(false);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ComPortTest, CloseInsideADataEventFinishesAfterIt) {
  port.SetOpen(true);
  // Both NO CARRIER lines arrive in one write, so two matches are waiting when the first event
  // closes the port.
  port.CheckDispatcher().AddDataTriggerString("NO CARRIER", false);
  int calls = 0;
  port.OnTriggerData = [&](TQkCustomComPort& p, std::uint16_t) {
    ++calls;
    // Closing inside the event reports the port closed at once but leaves the free pending until
    // the delivery returns, so the second match is never delivered.
    p.SetOpen(false);
    EXPECT_FALSE(p.Open());
  };
  ASSERT_EQ(pty.Write("NO CARRIER\r\nNO CARRIER\r\n"), 24u);
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
  EXPECT_LE(port.PendingFrees(), 1u);  // the free may already have run on this pump
  ASSERT_TRUE(PumpUntil([&] { return port.PendingFrees() == 0; }));
  EXPECT_EQ(calls, 1);
  port.SetOpen(true);  // the device was released
  EXPECT_TRUE(port.Open());
}

TEST_F(ComPortTest, UsersAreToldAboutOpeningAndClosing) {
  std::vector<std::string> told;
  // Users are told in a fixed order: the window first, then registered methods, then the open
  // hook, which is not called on close.
  int token = port.RegisterUser([&](TQkCustomComPort&, bool opening) {
    told.push_back(opening ? "method open" : "method close");
  });
  // The window procedure records only the port open and close messages and passes every message on
  // to the default procedure.
  ASSERT_TRUE(pf::RegisterClass("ComPortUserWindow", [&](pf::HWND h, pf::UINT m, pf::WPARAM w, pf::LPARAM l) {
    if (m == APW_PORTOPEN) told.push_back("window open");
    if (m == APW_PORTCLOSE) told.push_back("window close");
    return pf::DefWindowProc(h, m, w, l);
  }));
  pf::HWND window = pf::CreateWindow("ComPortUserWindow", "");
  port.RegisterUserWindow(window);
  port.SetPortOpenHook([&](TQkCustomComPort&) { told.push_back("hook open"); });
  port.SetOpen(true);
  port.SetOpen(false);
  EXPECT_EQ(told, (std::vector<std::string>{"window open", "method open", "hook open",
                                            "window close", "method close"}));
  // After both deregistrations only the hook remains, so reopening reports just hook open.
  port.DeregisterUser(token);
  port.DeregisterUserWindow(window);
  told.clear();
  port.SetOpen(true);
  EXPECT_EQ(told, (std::vector<std::string>{"hook open"}));
  pf::DestroyWindow(window);
}

TEST_F(ComPortTest, ChangingThePortWhileOpenKeepsTriggersAndTracing) {
  // A second pseudo-terminal mapped as COM3 for the switch while open.
  PseudoTerminal other;
  fs::create_symlink(other.SlavePath(), root.path() / "com" / "COM3");
  port.SetTracing(TTraceLogState::tlOn);
  port.SetOpen(true);
  int ok = port.CheckDispatcher().AddDataTriggerString("OK", false);
  std::vector<int> hits;
  port.OnTriggerData = [&](TQkCustomComPort&, std::uint16_t handle) { hits.push_back(handle); };
  // Setting the number while open moves the port to COM3: it stays open, tracing stays on and the
  // data trigger keeps its handle, so OK written on the new device reaches the handler as ok.
  port.SetComNumber(3);
  EXPECT_TRUE(port.Open());
  EXPECT_EQ(port.Tracing(), TTraceLogState::tlOn);
  ASSERT_EQ(other.Write("OK"), 2u);
  ASSERT_TRUE(PumpUntil([&] { return hits.size() == 1; }));
  EXPECT_EQ(hits[0], ok);
  // The first port was released.
  TQkWin32Dispatcher probe(nullptr);
  EXPECT_EQ(probe.OpenPort(pty.SlavePath(), 19200, 0, 8, 1, 64, 64), 0);
}

// A dispatcher whose line settings the device refuses once the port is open.
class RefusingDispatcher : public TQkWin32Dispatcher {
 public:
  using TQkWin32Dispatcher::TQkWin32Dispatcher;

 protected:
  // Fails every line setting with -87; the component turns it into an EInOutError carrying 87.
  int SetLineState(const TLineSettings&) override { return -87; }
};

TEST_F(ComPortTest, FailedSettingsLeaveNothingOpen) {
  // The factory makes the component use the refusing dispatcher for its open.
  port.SetDispatcherFactory(
      [](TQkCustomComPort& p) { return std::make_unique<RefusingDispatcher>(&p); });
  port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
  // Thread count taken before the open, so a thread started by the failed open and never stopped
  // would show up afterwards.
  std::size_t tasks = CountEntries("/proc/self/task");
  try {
    port.SetOpen(true);
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.InOutResult(), 87);  // the device's "invalid parameter"
  }
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
  TQkWin32Dispatcher probe(nullptr);
  EXPECT_EQ(probe.OpenPort(pty.SlavePath(), 19200, 0, 8, 1, 64, 64), 0);  // not left in use
}

TEST_F(ComPortTest, FailedTraceDumpIsReportedAfterTheClose) {
  port.SetTracing(TTraceLogState::tlOn);
  // The trace folder has no such subfolder, so writing the trace at close fails.
  port.SetTraceName("no-such-folder/QKCOM.TRC");
  port.SetOpen(true);
  port.CheckDispatcher().PutString("AT\r");
  try {
    // The close completes before the write error is thrown: the port is closed and the device free
    // afterwards.
    port.SetOpen(false);
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.InOutResult(), 2);
  }
  EXPECT_FALSE(port.Open());
  TQkWin32Dispatcher probe(nullptr);
  EXPECT_EQ(probe.OpenPort(pty.SlavePath(), 19200, 0, 8, 1, 64, 64), 0);
}

TEST_F(ComPortTest, DestructorNeverThrows) {
  // Tracing into a missing folder makes the dump in the destructor fail; the reset must still
  // return normally and release the device.
  auto doomed = std::make_unique<TQkComPort>();
  doomed->SetComNumber(2);
  doomed->SetTracing(TTraceLogState::tlOn);
  doomed->SetTraceName("no-such-folder/QKCOM.TRC");
  doomed->SetOpen(true);
  doomed->CheckDispatcher().PutString("AT\r");
  EXPECT_NO_THROW(doomed.reset());
  TQkWin32Dispatcher probe(nullptr);
  EXPECT_EQ(probe.OpenPort(pty.SlavePath(), 19200, 0, 8, 1, 64, 64), 0);
}

TEST_F(ComPortTest, LoadedOpensAndSwallowsNothingSilently) {
  TQkComPort loaded;
  // While loading, SetOpen does not open; no dispatcher exists until Loaded runs.
  loaded.SetLoading(true);
  loaded.SetComNumber(2);
  loaded.SetOpen(true);
  EXPECT_EQ(CheckErrorCode(&loaded, ecBadId), ecBadId);  // silent while loading
  EXPECT_FALSE(loaded.ValidDispatcher());
  loaded.Loaded();
  EXPECT_TRUE(loaded.Open());
  // A second component on the same number finds the device held by the first; the test expects
  // Loaded to return normally and leave it closed.
  TQkComPort broken;
  broken.SetLoading(true);
  broken.SetComNumber(2);  // held by the first
  broken.SetOpen(true);
  broken.Loaded();
  EXPECT_FALSE(broken.Open());
}

TEST_F(ComPortTest, ThousandOpenCloseCyclesLeaveNothingBehind) {
  std::atomic<bool> stop{false};
  // Keeps traffic flowing on the pseudo-terminal during every cycle, writing RING lines and
  // reading off what the port sends.
  std::thread peer([&] {
    while (!stop) {
      pty.Write("RING\r\n", 20ms);
      pty.ReadFor(1ms);
    }
  });
  // One cycle before counting, so what the first open creates once is already in the baseline.
  port.SetOpen(true);
  port.SetOpen(false);
  // A close while an event was on its way to this thread finishes when the
  // thread serves its messages.
  ASSERT_TRUE(PumpUntil([&] { return port.PendingFrees() == 0; }));
  std::size_t tasks = CountEntries("/proc/self/task");
  std::size_t fds = CountEntries("/proc/self/fd");
  // Each cycle adds a data trigger that RING can hit, so closes land while events are on their
  // way; serving messages each time lets deferred frees run.
  for (int i = 0; i < 1000; ++i) {
    port.SetOpen(true);
    port.CheckDispatcher().AddDataTriggerString("RING", false);
    port.SetOpen(false);
    pf::ProcessPendingMessages();
  }
  ASSERT_TRUE(PumpUntil([&] { return port.PendingFrees() == 0; }));
  // A joined thread's entry can outlive the join for a moment while the
  // kernel reaps it; a thread left running keeps it for good.
  EXPECT_TRUE(PumpUntil([&] { return CountEntries("/proc/self/task") == tasks; }))
      << CountEntries("/proc/self/task") << " threads, " << tasks << " before";
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  // The peer stops only now so traffic ran through every cycle.
  stop = true;
  peer.join();
}

}  // namespace
}  // namespace qp::comm
