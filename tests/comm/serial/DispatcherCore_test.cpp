// The dispatcher core over an in-memory device: trigger matching and
// delivery, peek-mode reading, the receive and transmit buffers (with the
// faults of the original mended), trigger handles, status triggers, flow
// limits, trace and dispatch log files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "comm/core/ErrorCodes.h"
#include "comm/core/TickTimer.h"
#include "tests/comm/serial/FakeDispatcher.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using test::FakeDispatcher;

// One delivered event; data keeps the low 16 bits of the handler's second parameter, which for
// data events is the match length.
struct Event {
  std::uint32_t message;
  std::uintptr_t param1;
  std::uint32_t data;
};

// Records every event; optionally reads bytes in the handler.
struct Recorder {
  std::vector<Event> events;
  std::string read;
  int readOnAvail = -1;  // bytes to take during avail (-1: all offered)
  TQkBaseDispatcher* port = nullptr;

  // Every event is recorded first; only avail events with a port attached read, taking the offered
  // count from param1 unless readOnAvail fixes the number, and a failed GetChar just adds nothing.
  TProcHandler Handler() {
    return [this](std::uint32_t msg, std::uintptr_t p1, std::intptr_t p2) {
      events.push_back({msg, p1, static_cast<std::uint32_t>(p2 & 0xFFFF)});
      if (msg != APW_TRIGGERAVAIL || port == nullptr) return;
      int take = readOnAvail < 0 ? static_cast<int>(p1) : readOnAvail;
      for (int i = 0; i < take; ++i) {
        char c;
        if (port->GetChar(c) == 0) read.push_back(c);
      }
    };
  }
};

TEST(DispatcherCore, DataTriggersFindEveryOccurrence) {
  struct Case {
    const char* trigger;
    const char* bytes;
    bool ignoreCase;
    int hits;
  };
  // OOKOK and aaab need the matcher to restart inside a partial match; aa in aaa shows overlapping
  // matches each count, two here; ring matches RiNg and RING ignoring case but nothing with case
  // kept; CCONNECT matches once after the leading C.
  const Case cases[] = {
      {"OK", "OOKOK", false, 2}, {"aab", "aaab", false, 1}, {"aa", "aaa", false, 2},
      {"ring", "xxRiNg\r\nRING", true, 2}, {"ring", "RING", false, 0},
      {"CONNECT", "CCONNECT 9600", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger + std::string(" in ") + c.bytes);
    // A fresh port per case so handles and matcher state do not carry over.
    FakeDispatcher port;
    ASSERT_EQ(port.Open(), 0);
    Recorder recorder;
    port.RegisterProcHandler(recorder.Handler());
    int handle = port.AddDataTriggerString(c.trigger, c.ignoreCase);
    ASSERT_GT(handle, 0);
    port.Receive(c.bytes);
    int hits = 0;
    for (const auto& e : recorder.events) {
      if (e.message == APW_TRIGGERDATA && e.param1 == static_cast<std::uintptr_t>(handle)) {
        // The match length travels in the event's second parameter.
        EXPECT_EQ(e.data, std::string(c.trigger).size());
        ++hits;
      }
    }
    EXPECT_EQ(hits, c.hits);
  }
}

TEST(DispatcherCore, MatchesAcrossReadsAndReportsWhereTheMatchEnds) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  Recorder recorder;
  port.RegisterProcHandler(recorder.Handler());
  port.AddDataTriggerString("OK", false);
  // A partial match is held across reads: O alone delivers nothing, K in the next read completes
  // OK.
  port.Receive("O");
  EXPECT_TRUE(recorder.events.empty());
  port.Receive("K");
  ASSERT_EQ(recorder.events.size(), 1u);
}

TEST(DispatcherCore, TriggerLengthLimit) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  // 21 characters is the longest trigger; one more is refused with ecTriggerTooLong instead of a
  // handle.
  EXPECT_GT(port.AddDataTriggerString(std::string(21, 'x'), false), 0);
  EXPECT_EQ(port.AddDataTriggerString(std::string(22, 'x'), false), ecTriggerTooLong);
}

TEST(DispatcherCore, AvailBeforeTheMatchThenData) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  Recorder recorder;
  recorder.port = &port;
  port.RegisterProcHandler(recorder.Handler());
  // An avail length of 1 lets a single byte before the match be offered.
  port.SetAvailLength(1);
  int ring = port.AddDataTriggerString("RING", false);
  port.incoming = "xRING";
  port.ReadIntoBuffer();
  // Each check delivers one event: first avail for the x ahead of RING, which the recorder reads
  // off, then the data event.
  ASSERT_TRUE(port.CheckDataTriggers());
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].message, APW_TRIGGERAVAIL);
  EXPECT_EQ(recorder.events[0].param1, 1u);
  EXPECT_EQ(recorder.read, "x");
  ASSERT_TRUE(port.CheckDataTriggers());
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[1].message, APW_TRIGGERDATA);
  EXPECT_EQ(recorder.events[1].param1, static_cast<std::uintptr_t>(ring));
  // The data handler reads nothing, so the four match bytes stay buffered.
  EXPECT_EQ(port.InBuffUsed(), 4u);
}

TEST(DispatcherCore, PartialReadDuringAvailLeavesTheRest) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  Recorder recorder;
  recorder.port = &port;
  recorder.readOnAvail = 3;
  port.RegisterProcHandler(recorder.Handler());
  port.SetAvailLength(1);
  port.incoming = "abcde";
  port.ReadIntoBuffer();
  ASSERT_TRUE(port.CheckDataTriggers());
  ASSERT_EQ(recorder.events.size(), 1u);
  // All five bytes are offered but the handler takes three, leaving two.
  EXPECT_EQ(recorder.events[0].param1, 5u);
  EXPECT_EQ(recorder.read, "abc");
  EXPECT_EQ(port.InBuffUsed(), 2u);
  EXPECT_FALSE(port.CheckDataTriggers());  // offered once for the same bytes
  // A delivery is complete only when the handlers took all that was offered.
  recorder.readOnAvail = 1;
  // 2 offered and 1 taken returns false; then 1 offered and 1 taken returns true.
  EXPECT_FALSE(port.DispatchEvent(APW_TRIGGERAVAIL, 2, 0));
  EXPECT_EQ(port.InBuffUsed(), 1u);
  EXPECT_TRUE(port.DispatchEvent(APW_TRIGGERAVAIL, 1, 0));
  EXPECT_EQ(recorder.read, "abcde");
}

TEST(DispatcherCore, EmptyOrFailedReadNeverFillsTheBuffer) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  port.failReads = true;  // the device claims bytes, the read fails
  // The read reports success yet adds nothing: the buffer stays empty, nothing is ready and
  // receiving is not held.
  EXPECT_TRUE(port.ReadIntoBuffer());
  EXPECT_EQ(port.InBuffUsed(), 0u);
  EXPECT_FALSE(port.CharReady());
  char c;
  EXPECT_EQ(port.GetChar(c), ecBufferIsEmpty);
  EXPECT_FALSE(port.ReceiveHeld());
  port.failReads = false;
  // A normal read afterwards fills the buffer as usual.
  port.incoming = "z";
  port.ReadIntoBuffer();
  EXPECT_EQ(port.InBuffUsed(), 1u);
}

TEST(DispatcherCore, PeekingNeverPassesTheHead) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  port.incoming = "ab";
  port.ReadIntoBuffer();
  char c = 0;
  // Peek positions count from 1 at the oldest byte: 2 gives b, while 3 lies past the head and 0
  // before the first, both ecBufferIsEmpty.
  EXPECT_EQ(port.PeekChar(c, 2), 0);
  EXPECT_EQ(c, 'b');
  EXPECT_EQ(port.PeekChar(c, 3), ecBufferIsEmpty);
  EXPECT_EQ(port.PeekChar(c, 0), ecBufferIsEmpty);
  std::vector<int> results;
  port.RegisterProcHandler([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
    char ch;
    for (int i = 0; i < 4; ++i) results.push_back(port.GetChar(ch));
  });
  // A data event whose match length is 2: the handler gets the two buffered bytes and then empty
  // results, never bytes beyond the head.
  port.DispatchEvent(APW_TRIGGERDATA, 8, 2);
  EXPECT_EQ(results, (std::vector<int>{0, 0, ecBufferIsEmpty, ecBufferIsEmpty}));
  EXPECT_EQ(port.InBuffUsed(), 0u);
}

TEST(DispatcherCore, FullBufferResumesReadingWhatWasLeftInTheDevice) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  std::string data;
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  port.incoming = data;
  port.ReadIntoBuffer();
  // 10000 bytes is more than the receive buffer holds, so the read stops at its size and holds
  // receiving with the rest left in the device.
  EXPECT_EQ(port.InBuffUsed(), kReceiveBufferSize);
  EXPECT_TRUE(port.ReceiveHeld());
  int before = port.spaceFreed;
  std::string got;
  char c;
  while (port.GetChar(c) == 0) got.push_back(c);
  // The reader was told to read again although the device sent no new event.
  EXPECT_GT(port.spaceFreed, before);
  EXPECT_FALSE(port.ReceiveHeld());
  // A single read now brings the remainder, and the bytes come out in the order sent.
  port.ReadIntoBuffer();
  while (port.GetChar(c) == 0) got.push_back(c);
  EXPECT_EQ(got, data);
}

TEST(DispatcherCore, WrappingReceiveKeepsOrder) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  std::string expected;
  std::string got;
  char c;
  for (int round = 0; round < 7; ++round) {
    // Chunks of 3000, 3111 and so on up to 3666 bytes, each read and emptied before the next; the
    // 23331 bytes in all exceed the buffer, which the previous test shows is under 10000, so the
    // positions go round the ring.
    std::string chunk(3000 + round * 111, static_cast<char>('A' + round));
    expected += chunk;
    port.incoming += chunk;
    port.ReadIntoBuffer();
    while (port.GetChar(c) == 0) got.push_back(c);
  }
  EXPECT_EQ(got, expected);
}

TEST(DispatcherCore, ReceiveFlowMarksSendXoffAndXon) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(4096, 4096), 0);
  // The full mark must fit the 4096-byte buffer and the resume mark must lie below it.
  EXPECT_EQ(port.SetSWFlow(5000, 10, kSWFlowReceive), ecBadArgument);
  EXPECT_EQ(port.SetSWFlow(100, 200, kSWFlowReceive), ecBadArgument);
  ASSERT_EQ(port.SetSWFlow(3000, 500, kSWFlowReceive), 0);
  port.incoming = std::string(3100, 'q');
  port.ReadIntoBuffer();
  // 3100 bytes pass the 3000 mark, so XOFF (0x13) is sent as an immediate byte.
  EXPECT_EQ(port.immediate, "\x13");
  char c;
  while (port.InBuffUsed() > 501) port.GetChar(c);
  EXPECT_EQ(port.immediate, "\x13");
  port.GetChar(c);
  EXPECT_EQ(port.immediate, "\x13\x11");
}

TEST(DispatcherCore, HardwareFlowHoldsReceivingAtTheMark) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(4096, 4096), 0);
  ASSERT_EQ(port.SetHWFlow(3686, 409, kHWFlowUseRTS | kHWFlowRequireCTS), 0);
  // The device's XOFF limit is given as free space: 4096 - 3686 = 410.
  EXPECT_EQ(port.LineSettings().XoffLim, 4096u - 3686u);
  EXPECT_TRUE(port.LineSettings().OutxCtsFlow);
  port.incoming = std::string(3700, 'h');
  // 3700 bytes pass the 3686 mark and hold receiving.
  port.ReadIntoBuffer();
  EXPECT_TRUE(port.ReceiveHeld());
  char c;
  while (port.InBuffUsed() > 409) port.GetChar(c);
  EXPECT_FALSE(port.ReceiveHeld());
  EXPECT_EQ(port.HWFlowOff(), 0);
  EXPECT_EQ(port.LineSettings().RtsControl, TRtsControl::Enable);
}

TEST(DispatcherCore, ConcurrentSendersNeverOverfillTheTransmitRing) {
  FakeDispatcher port;
  // A 1000-byte transmit ring, 8192 for receive.
  ASSERT_EQ(port.Open(8192, 1000), 0);
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::string block(7, static_cast<char>('0' + t));
      for (int i = 0; i < 200; ++i) {
        // A block is taken whole or refused with ecOutputBufferTooSmall, never in part.
        int result = port.PutBlock(block.data(), block.size());
        if (result == 0) {
          accepted += 7;
        } else {
          EXPECT_EQ(result, ecOutputBufferTooSmall);
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(accepted.load(), 994);  // 142 whole blocks fit 1000 bytes
  EXPECT_EQ(port.OutBuffUsed(), 994u);
  // The 6 bytes left are fewer than one block, so every later put was refused.
  EXPECT_EQ(port.OutBuffFree(), 6u);
  port.DrainTransmit();
  ASSERT_EQ(port.sent.size(), 994u);
  for (std::size_t i = 0; i < port.sent.size(); i += 7)
    EXPECT_EQ(port.sent.substr(i, 7), std::string(7, port.sent[i]));  // blocks never interleave
}

TEST(DispatcherCore, WrappedTransmitDataLeavesAsOneWrite) {
  FakeDispatcher port;
  // A 10-byte transmit ring.
  ASSERT_EQ(port.Open(8192, 10), 0);
  ASSERT_EQ(port.PutString("abcdefgh"), 0);
  // Draining after 8 bytes leaves the write position near the end, so the next six bytes run past
  // it and continue at the start.
  port.DrainTransmit();
  ASSERT_EQ(port.PutString("123456"), 0);  // wraps past the end of the ring
  EXPECT_EQ(port.OutBuffUsed(), 6u);
  port.sent.clear();
  port.DrainTransmit();
  // Both pieces leave in one write, so sent equals the six bytes in order.
  EXPECT_EQ(port.sent, "123456");
  ASSERT_EQ(port.PutString("0123456789"), 0);  // exactly full
  EXPECT_EQ(port.OutBuffFree(), 0u);
  EXPECT_EQ(port.PutChar('x'), ecOutputBufferTooSmall);
}

TEST(DispatcherCore, KeepValuesChangeNothingAndDoNotWait) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  port.PutString(std::string(100, 'w'));  // never drained
  int applied = port.lineStateApplied;
  // A change would first wait ten seconds for the transmit ring to drain.
  auto start = std::chrono::steady_clock::now();
  // 0 baud, parity 5, 9 data bits and 3 stop bits ask to keep each setting, so nothing is applied
  // and the call returns well inside that wait.
  EXPECT_EQ(port.SetLine(0, 5, 9, 3), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(port.lineStateApplied, applied);
  port.DrainTransmit();
  // With the ring drained a real change is applied and read back.
  EXPECT_EQ(port.SetLine(115200, kParityEven, 7, 2), 0);
  std::uint32_t baud, parity, bits, stop;
  port.GetLine(baud, parity, bits, stop);
  EXPECT_EQ(baud, 115200u);
  EXPECT_EQ(parity, static_cast<std::uint32_t>(kParityEven));
  EXPECT_EQ(bits, 7u);
  EXPECT_EQ(stop, 2u);
  EXPECT_EQ(port.SetLine(0, 5, 5, 1), 0);  // 5 data bits: one and a half stop bits
  EXPECT_EQ(port.LineSettings().StopBits, 1);
  EXPECT_EQ(ActualBaudRate(0xFF18), 19200u);
  EXPECT_EQ(ActualBaudRate(0xFEFF), 115200u);
}

TEST(DispatcherCore, TriggerHandlesAndRemoval) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  // Handles grow by 8 in order of creation; a status handle adds its kind to its step, 24 +
  // kStatusOutSent here.
  int timer = port.AddTimerTrigger();
  int data = port.AddDataTriggerString("x", false);
  int status = port.AddStatusTrigger(kStatusOutSent);
  EXPECT_EQ(timer, 8);
  EXPECT_EQ(data, 16);
  EXPECT_EQ(status, 24 + static_cast<int>(kStatusOutSent));
  // Each setter checks the handle's kind: a data handle is no timer and a timer is no status
  // trigger.
  EXPECT_EQ(port.SetTimerTrigger(data, 1, true), ecBadTriggerHandle);
  EXPECT_EQ(port.SetStatusTrigger(timer, 1, true), ecBadTriggerHandle);
  EXPECT_EQ(port.RemoveTrigger(0), ecBadTriggerHandle);
  port.SetAvailLength(5);
  // Handle 1 is accepted by RemoveTrigger once an avail length is set.
  EXPECT_EQ(port.RemoveTrigger(1), 0);
  EXPECT_EQ(port.RemoveTrigger(data), 0);
  EXPECT_EQ(port.RemoveTrigger(data), ecBadTriggerHandle);
  TSavedTriggers saved;
  // The snapshot holds the timer and the status trigger; the removed data trigger is not in it.
  port.SaveTriggers(saved);
  EXPECT_EQ(saved.Timers.size(), 1u);
  EXPECT_EQ(saved.Status.size(), 1u);
  EXPECT_EQ(port.RemoveTrigger(timer), 0);
  // Restoring brings the timer back under its old handle.
  port.RestoreTriggers(saved);
  EXPECT_EQ(port.SetTimerTrigger(timer, 1, true), 0);
}

TEST(DispatcherCore, TimerTriggerFiresOnceWhenDue) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  Recorder recorder;
  port.RegisterProcHandler(recorder.Handler());
  int timer = port.AddTimerTrigger();
  EXPECT_FALSE(port.CheckTimerTriggers());  // not active
  // Ticks are read before arming, so if the clock has not passed set + 2 when the first check
  // returns, that check must not have fired.
  const std::int64_t set = CurrentTicks();
  port.SetTimerTrigger(timer, 2, true);
  const bool early = port.CheckTimerTriggers();
  // Not due while the tick count has not passed its two ticks, however
  // slowly this thread got here.
  if (CurrentTicks() <= set + 2) { EXPECT_FALSE(early); }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms for up to 30 seconds until the timer fires.
  while (recorder.events.empty() && std::chrono::steady_clock::now() < deadline) {
    port.CheckTimerTriggers();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].message, APW_TRIGGERTIMER);
  // A fired timer is inactive again and does not fire twice.
  EXPECT_FALSE(port.CheckTimerTriggers());
}

TEST(DispatcherCore, StatusTriggersOfEveryKind) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(8192, 100), 0);
  Recorder recorder;
  port.RegisterProcHandler(recorder.Handler());
  int modem = port.AddStatusTrigger(kStatusModem);
  int line = port.AddStatusTrigger(kStatusLine);
  int freeSpace = port.AddStatusTrigger(kStatusOutFree);
  int used = port.AddStatusTrigger(kStatusOutUsed);
  int sent = port.AddStatusTrigger(kStatusOutSent);
  // Kinds run up to 5; 6 is refused.
  EXPECT_EQ(port.AddStatusTrigger(6), ecBadArgument);
  port.SetStatusTrigger(modem, kMsrDcd, true);
  port.SetStatusTrigger(line, 2, true);  // parity
  // 60 of 100 bytes queued: 40 free and 60 used, so neither the free >= 50 nor the used <= 10
  // trigger holds yet.
  port.PutString(std::string(60, 'u'));
  port.SetStatusTrigger(freeSpace, 50, true);
  port.SetStatusTrigger(used, 10, true);
  port.SetStatusTrigger(sent, 0, true);
  // Each check delivers at most one event; output sent comes first.
  EXPECT_TRUE(port.CheckStatusTriggers());  // output sent
  EXPECT_FALSE(port.CheckStatusTriggers());
  port.DrainTransmit();
  EXPECT_TRUE(port.CheckStatusTriggers());  // free >= 50
  EXPECT_TRUE(port.CheckStatusTriggers());  // used <= 10
  // The line trigger watches mask 2, parity; a framing error alone does not fire it.
  port.AddLineErrors(kLineFraming);
  EXPECT_FALSE(port.CheckStatusTriggers());
  port.AddLineErrors(kLineParity);
  EXPECT_TRUE(port.CheckStatusTriggers());
  // A DCD change fires the modem trigger once; the next check finds nothing.
  port.UpdateModemStatus(kMsrDcd);
  EXPECT_TRUE(port.CheckStatusTriggers());
  EXPECT_FALSE(port.CheckStatusTriggers());
  std::vector<std::uintptr_t> order;
  for (const auto& e : recorder.events) {
    EXPECT_EQ(e.message, APW_TRIGGERSTATUS);
    order.push_back(e.param1);
  }
  EXPECT_EQ(order, (std::vector<std::uintptr_t>{static_cast<std::uintptr_t>(sent),
                                                static_cast<std::uintptr_t>(freeSpace),
                                                static_cast<std::uintptr_t>(used),
                                                static_cast<std::uintptr_t>(line),
                                                static_cast<std::uintptr_t>(modem)}));
  // The free-space event carries the 100 free bytes once drained.
  EXPECT_EQ(recorder.events[1].data, 100u);  // free count reported
  EXPECT_EQ(port.GetLineError(), 3);          // parity before framing
  // Reading the line error clears it, and the delta bit of the modem status likewise clears once
  // read.
  EXPECT_EQ(port.GetLineError(), 0);
  EXPECT_TRUE(port.CarrierDetected());
  EXPECT_EQ(port.GetModemStatus() & kMsrDeltaDcd, kMsrDeltaDcd);
  EXPECT_EQ(port.GetModemStatus() & kMsrDeltaDcd, 0);
}

TEST(DispatcherCore, HandlersRemovedDuringDeliveryGoAfterIt) {
  FakeDispatcher port;
  ASSERT_EQ(port.Open(), 0);
  int calls[3] = {0, 0, 0};
  int tokens[3];
  // During the first delivery the first handler removes itself and the second and adds a third.
  tokens[0] = port.RegisterProcHandler([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
    ++calls[0];
    port.DeregisterProcHandler(tokens[0]);  // itself
    port.DeregisterProcHandler(tokens[1]);  // one not yet called
    tokens[2] = port.RegisterProcHandler(
        [&](std::uint32_t, std::uintptr_t, std::intptr_t) { ++calls[2]; });
  });
  tokens[1] = port.RegisterProcHandler([&](std::uint32_t, std::uintptr_t, std::intptr_t) { ++calls[1]; });
  EXPECT_TRUE(port.DispatchEvent(APW_TRIGGERTIMER, 8, 0));
  EXPECT_TRUE(port.DispatchEvent(APW_TRIGGERTIMER, 8, 0));
  EXPECT_EQ(calls[0], 1);
  // Removed before its turn, the second handler never runs.
  EXPECT_EQ(calls[1], 0);
  EXPECT_EQ(calls[2], 2);  // added during the first delivery, called in it too
  // A token already removed is refused with ecBadHandle.
  EXPECT_EQ(port.DeregisterProcHandler(tokens[0]), ecBadHandle);
}

TEST(DispatcherCore, UserDataAndOptions) {
  FakeDispatcher port;
  std::intptr_t value = 0;
  // User data slots are 1 to 3; 0 and 4 are refused.
  EXPECT_EQ(port.SetUserData(0, 1), ecBadArgument);
  EXPECT_EQ(port.SetUserData(4, 1), ecBadArgument);
  EXPECT_EQ(port.SetUserData(3, 77), 0);
  EXPECT_EQ(port.GetUserData(3, value), 0);
  EXPECT_EQ(value, 77);
  // 0x14 with 0x04 cleared leaves 0x10.
  port.SetOption(0x14);
  port.ClearOption(0x04);
  EXPECT_EQ(port.Options(), 0x10u);
  bool previous = true;
  // previous reports the busy state before the call, false on a port with no delivery running.
  port.SetDispatchBusy(true, previous);
  EXPECT_FALSE(previous);
}

// A hold taken on another thread while a delivery runs on the dispatch
// thread: the holder gets back its own (clear) hold and, whichever ends
// first, nothing is left busy afterwards (else no trigger is delivered on
// the port again).
TEST(DispatcherCore, HoldFromAnotherThreadIsKeptApartFromADelivery) {
  for (bool holdEndsFirst : {false, true}) {
    SCOPED_TRACE(holdEndsFirst ? "the hold ends first" : "the delivery ends first");
    FakeDispatcher port;
    ASSERT_EQ(port.Open(), 0);
    std::atomic<bool> inside{false}, release{false};
    // The handler stays inside the delivery until release is set, with a 30-second limit so a
    // failure cannot hang.
    port.RegisterProcHandler([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
      inside = true;
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!release && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::thread delivery([&] { port.DispatchEvent(APW_TRIGGERTIMER, 8, 0); });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the delivery has begun before taking the hold.
    while (!inside && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool previous = true, ignored = false;
    port.SetDispatchBusy(true, previous);
    EXPECT_FALSE(previous);
    if (holdEndsFirst) {
      // Hold ended first: the delivery still running keeps the port dispatching.
      port.SetDispatchBusy(previous, ignored);
      EXPECT_TRUE(port.Dispatching());
    }
    release = true;
    delivery.join();
    if (!holdEndsFirst) {
      // Delivery ended first: the hold alone keeps the port dispatching until it is given back.
      EXPECT_TRUE(port.Dispatching());
      port.SetDispatchBusy(previous, ignored);
    }
    EXPECT_FALSE(port.Dispatching());
  }
}

// The bytes of a data delivery are its handlers' until it ends: a reader
// on another thread finds none while it runs, and afterwards reads on
// after what the handlers took, never a byte twice.
TEST(DispatcherCore, ReadersOnOtherThreadsWaitForTheDeliveryToEnd) {
  struct Case {
    std::uint32_t message;
    int handlerTakes;
    const char* handlerRead;
    const char* readAfter;
  };
  // Three deliveries over abcd: a data event whose handler takes nothing, one that takes two
  // bytes, and an avail event that takes all four.
  const Case cases[] = {
      {APW_TRIGGERDATA, 0, "", "abcd"},
      {APW_TRIGGERDATA, 2, "ab", "cd"},
      {APW_TRIGGERAVAIL, 4, "abcd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handlerTakes);
    FakeDispatcher port;
    ASSERT_EQ(port.Open(), 0);
    port.incoming = "abcd";
    port.ReadIntoBuffer();
    std::string handlerRead;
    int otherGet = 0, otherPeek = 0;
    std::uint32_t otherUsed = 99;
    port.RegisterProcHandler([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
      char ch;
      // The handler reads its share, then runs a reader on another thread and waits for it, so
      // that reader runs while the delivery is still in progress.
      for (int i = 0; i < c.handlerTakes && port.GetChar(ch) == 0; ++i) handlerRead += ch;
      std::thread other([&] {
        char o;
        otherUsed = port.InBuffUsed();
        otherPeek = port.PeekChar(o, 1);
        otherGet = port.GetChar(o);
      });
      other.join();
    });
    port.DispatchEvent(c.message, 8, 2);
    EXPECT_EQ(handlerRead, c.handlerRead);
    // During the delivery the other thread sees an empty buffer whatever the handler took.
    EXPECT_EQ(otherUsed, 0u);
    EXPECT_EQ(otherPeek, ecBufferIsEmpty);
    EXPECT_EQ(otherGet, ecBufferIsEmpty);
    std::string after;
    char ch;
    while (port.GetChar(ch) == 0) after += ch;
    // Reads after the delivery resume right after the handler's bytes: all four when it took none,
    // cd after ab, nothing after the avail handler took all.
    EXPECT_EQ(after, c.readAfter);
  }
}

// An open port and a folder for the files it writes.
class DispatcherFiles : public ::testing::Test {
 protected:
  // Every test here starts with the port open; a failed open stops the test in SetUp.
  void SetUp() override { ASSERT_EQ(port.Open(), 0); }
  std::filesystem::path File(const char* name) const { return dir.path() / name; }

  qp::test::TempDir dir;
  FakeDispatcher port;
};

TEST_F(DispatcherFiles, TraceFileInHexAndDecimal) {
  // 4000001 entries is over the limit and refused; 100 is accepted.
  EXPECT_EQ(port.InitTracing(4000001), ecBadArgument);
  ASSERT_EQ(port.InitTracing(100), 0);
  port.Receive("AT\r");
  char c;
  while (port.GetChar(c) == 0) {
  }
  port.PutString("OK ");
  ASSERT_EQ(port.DumpTrace(File("hex.trc"), true), 0);
  // Hex mode writes the carriage return as [0D] and the space as [20], each section headed Receive
  // or Transmit.
  EXPECT_EQ(qp::test::readFile(File("hex.trc")),
            "Receive: \r\nAT[0D]\r\n\r\nTransmit: \r\nOK[20]\r\n");
  // InitTracing starts the trace over, so only the new transmit is appended; in decimal mode the
  // space is written plain and byte 1 as [1].
  ASSERT_EQ(port.InitTracing(100), 0);
  port.PutString("a b\x01");
  ASSERT_EQ(port.AppendTrace(File("hex.trc"), false), 0);
  EXPECT_EQ(qp::test::readFile(File("hex.trc")),
            "Receive: \r\nAT[0D]\r\n\r\nTransmit: \r\nOK[20]\r\nTransmit: \r\na b[1]\r\n");
  // Nothing recorded: no file.
  ASSERT_EQ(port.InitTracing(100), 0);
  EXPECT_EQ(port.DumpTrace(File("empty.trc"), true), 0);
  EXPECT_FALSE(std::filesystem::exists(File("empty.trc")));
}

TEST_F(DispatcherFiles, BytesSeenBySeveralHandlersAreTracedOnce) {
  ASSERT_EQ(port.InitTracing(100), 0);
  std::string seen;
  auto reader = [&](std::uint32_t, std::uintptr_t, std::intptr_t) {
    char c;
    while (port.GetChar(c) == 0) seen.push_back(c);
  };
  // Both handlers read the same match, each from its first byte, so seen holds OK twice, yet the
  // buffer ends empty and the trace holds the bytes once.
  port.RegisterProcHandler(reader);
  port.RegisterProcHandler(reader);
  port.AddDataTriggerString("OK", false);
  port.Receive("OK");
  EXPECT_EQ(seen, "OKOK");
  EXPECT_EQ(port.InBuffUsed(), 0u);
  ASSERT_EQ(port.DumpTrace(File("once.trc"), true), 0);
  EXPECT_EQ(qp::test::readFile(File("once.trc")), "Receive: \r\nOK\r\n");
}

TEST_F(DispatcherFiles, TraceKeepsTheNewestEntriesAndBreaksLongLines) {
  ASSERT_EQ(port.InitTracing(100), 0);
  std::string data;
  for (int i = 0; i < 250; ++i) data.push_back(static_cast<char>('a' + i % 26));
  port.PutString(data);
  ASSERT_EQ(port.DumpTrace(File("t.trc"), true), 0);
  std::string text = qp::test::readFile(File("t.trc"));
  // Only the newest 100 of 250 entries remain, from index 150, broken into a line of 78 and one of
  // the last 22.
  std::string expected = "Transmit: \r\n" + data.substr(150, 78) + "\r\n" + data.substr(228) + "\r\n";
  EXPECT_EQ(text, expected);
}

TEST_F(DispatcherFiles, ZeroEntryTraceRecordsNothingAndNeverOverruns) {
  ASSERT_EQ(port.InitTracing(0), 0);
  // With no entries tracing cannot start; nothing sent or received is recorded, and no file is
  // made.
  EXPECT_EQ(port.StartTracing(), ecTracingNotEnabled);
  port.PutString("abc");
  port.Receive("xyz");
  EXPECT_EQ(port.DumpTrace(File("zero.trc"), true), 0);
  EXPECT_FALSE(std::filesystem::exists(File("zero.trc")));
}

TEST_F(DispatcherFiles, DispatchLogEntriesAndOversizeEntries) {
  ASSERT_EQ(port.InitLogging(64), 0);
  // Larger than the whole log: kept cut to fit instead of looping.
  port.PutString(std::string(200, 'L'));
  // The ok received after the oversized transmit is kept and shows in the dump.
  port.Receive("ok");
  ASSERT_EQ(port.DumpLog(File("d.log"), true), 0);
  std::string text = qp::test::readFile(File("d.log"));
  EXPECT_NE(text.find("00000002  ok"), std::string::npos) << text;
  EXPECT_EQ(text.find("LLLL"), std::string::npos);  // the oldest entry was dropped
  // With room for the big one alone.
  ASSERT_EQ(port.InitLogging(100), 0);
  // Here the single 200-byte entry is kept in cut form, long enough for a run of 33 M but not 85.
  port.PutString(std::string(200, 'M'));
  ASSERT_EQ(port.DumpLog(File("e.log"), true), 0);
  text = qp::test::readFile(File("e.log"));
  EXPECT_NE(text.find(std::string(33, 'M')), std::string::npos);
  EXPECT_EQ(text.find(std::string(85, 'M')), std::string::npos);
}

}  // namespace
}  // namespace qp::comm
