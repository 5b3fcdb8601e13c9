// The modem component on a serial port component, against the scripted
// Hayes modem on a pseudo-terminal: initialise, configure, a refused
// command, dial and cancel, the failing calls, answering after the rings
// with the connect line split across two reads, hanging up with the escape
// sequence and its guard times, the time-outs, and the events reaching
// both the virtual methods and the published events.
#include "comm/modem/QkModem.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "comm/core/QkExceptions.h"
#include "comm/core/TickTimer.h"
#include "comm/modem/ModemDBase.h"
#include "comm/serial/ComPort.h"
#include "platform/MachineRoot.h"
#include "tests/support/TestEnv.h"

namespace qp::comm {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<TModemStatus, std::int32_t>>;

constexpr int kComNumber = 5;

// A modem whose virtual methods count what reached them.
class CountingModem : public TQkModem {
 public:
  int virtualRings = 0;
  int virtualConnected = 0;

 protected:
  void ModemRing() override {
    ++virtualRings;
    TQkModem::ModemRing();
  }
  void ModemIsConnected() override {
    ++virtualConnected;
    TQkModem::ModemIsConnected();
  }
};

class QkModemTest : public ::testing::Test {
 protected:
  void startModem(std::vector<std::string> options = {}) {
    const auto comDir = root_.path() / "com";
    std::filesystem::create_directories(comDir);
    log_ = root_.path() / "fakemodem.log";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (qp::test::sourceDir() / "tests/comm/modem/fakemodem.py").string(),
                                     "--link", (comDir / ("COM" + std::to_string(kComNumber))).string(),
                                     "--log", log_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    fake_ = std::make_unique<qp::test::ChildProcess>(argv);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fakeLog().find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(fakeLog().find("READY"), std::string::npos) << fake_->output();

    port_.SetComNumber(kComNumber);
    port_.SetPromptForPort(false);
    port_.SetOpen(true);
    // The example record of the README, read through the modem database.
    qp::test::writeFile(qp::platform::windowsDirectory() / "QKMODEM.INI",
                        qp::test::readFile(qp::test::sourceDir() /
                                           "tests/comm/modem/data/qkmodem-example.ini"));
    TQkModemDBase db;
    TModemRecord record;
    db.ReadModemRecord("Generic Class 1/2 Fax", record);
    modem_.ApplyModemRecord(record);
    modem_.OnModemEvent = [this](TQkCustomModem&, TModemStatus status, std::int32_t data) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.emplace_back(status, data);
    };
    modem_.SetComPort(&port_);
    modem_.SetModemActive(true);
  }

  std::string fakeLog() const { return qp::test::readFile(log_); }

  // Serves this thread's window messages (the port's events) meanwhile:
  // the port belongs to the test's thread.
  static void pump(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) WaitTicks(1, true);
  }
  bool seen(TModemStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(events_.begin(), events_.end(),
                       [&](const auto& e) { return e.first == status; });
  }
  // Waits until an event of that status has come.  The limits given here
  // only end a hang: a loaded machine may be slow.
  bool waitFor(TModemStatus status, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!seen(status) && std::chrono::steady_clock::now() < end) WaitTicks(1, true);
    return seen(status);
  }
  // Waits until the scripted modem has logged the text.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (logTime(text) < 0 && std::chrono::steady_clock::now() < end) WaitTicks(1, true);
    return logTime(text) >= 0;
  }
  Events takeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    Events out;
    out.swap(events_);
    return out;
  }
  // The events of these statuses only, in order.
  static Events only(const Events& events, std::initializer_list<TModemStatus> statuses) {
    Events out;
    for (const auto& e : events)
      if (std::find(statuses.begin(), statuses.end(), e.first) != statuses.end()) out.push_back(e);
    return out;
  }
  // The time in ms of the first log line holding the text, -1 when none.
  long logTime(const std::string& text) const {
    std::istringstream lines(fakeLog());
    std::string line;
    while (std::getline(lines, line))
      if (line.find(text) != std::string::npos) return std::stol(line);
    return -1;
  }

  qp::test::TempMachineRoot root_;
  std::filesystem::path log_;
  std::unique_ptr<qp::test::ChildProcess> fake_;
  TQkComPort port_;
  CountingModem modem_;
  std::mutex mutex_;
  Events events_;
};

TEST_F(QkModemTest, InitialiseConfigureAndARefusedCommand) {
  startModem();
  int okEvents = 0;
  modem_.OnModemOk = [&](TQkCustomModem&) { ++okEvents; };
  modem_.Initialize();
  ASSERT_TRUE(waitFor(mstCommandProcessed));
  EXPECT_EQ(takeEvents(), (Events{{mstOk, 0}, {mstCommandProcessed, mstOk}}));
  modem_.Configure();
  ASSERT_TRUE(waitFor(mstCommandProcessed));
  EXPECT_EQ(takeEvents(), (Events{{mstOk, 0}, {mstCommandProcessed, mstOk}}));
  modem_.SendCommand("ATJ^M");
  ASSERT_TRUE(waitFor(mstCommandProcessed));
  EXPECT_EQ(takeEvents(), (Events{{mstError, 0}, {mstCommandProcessed, mstError}}));
  EXPECT_EQ(okEvents, 2);
  EXPECT_NE(logTime("RX AT&F"), -1);
  EXPECT_NE(logTime("RX ATE1Q0V1X4&C1&D2S0=0"), -1);
}

TEST_F(QkModemTest, ACommandWithoutAnAnswerTimesOut) {
  startModem();
  modem_.SetCmdTimeout(4);
  modem_.SendCommand("HELLO^M");
  ASSERT_TRUE(waitFor(mstCommandProcessed));
  EXPECT_EQ(takeEvents(), (Events{{mstCmdTimedOut, 0}, {mstCommandProcessed, mstCmdTimedOut}}));
}

TEST_F(QkModemTest, FailingCallsReportTheirCause) {
  startModem({"--dial", "100=BUSY", "--dial", "200=NO CARRIER", "--dial", "300=NO DIALTONE"});
  const std::pair<const char*, TModemStatus> cases[] = {
      {"100", mstBusy}, {"200", mstNoCarrier}, {"300", mstNoDialTone}};
  for (const auto& [number, cause] : cases) {
    modem_.Dial(number);
    ASSERT_TRUE(waitFor(cause)) << number;
    EXPECT_EQ(only(takeEvents(), {mstConnectFailed, mstBusy, mstNoCarrier, mstNoDialTone}),
              (Events{{mstConnectFailed, 0}, {cause, 0}}))
        << number;
    EXPECT_NE(logTime(std::string("DIAL ") + number), -1);
  }
}

TEST_F(QkModemTest, DialCountsDownAndIsCancelled) {
  startModem({"--dial", "5551234=NONE"});
  modem_.Dial("5551234");
  ASSERT_TRUE(waitFor(mstDialCount));
  modem_.CancelCall();
  // The scripted modem answers the abort with "NO CARRIER", which the
  // cancelled call no longer hears.
  EXPECT_TRUE(waitForLog("TX NO CARRIER"));
  // The modem is free again; its answer comes after the "NO CARRIER".
  modem_.Initialize();
  EXPECT_TRUE(waitFor(mstCommandProcessed));
  const Events events = takeEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), std::make_pair(mstDialCount, std::int32_t{59}));
  EXPECT_EQ(only(events, {mstConnectFailed, mstNoCarrier, mstDialTimedOut}), Events{});
  EXPECT_EQ(only(events, {mstCommandProcessed}), (Events{{mstCommandProcessed, mstOk}}));
}

TEST_F(QkModemTest, AnswerAfterTheRingsWithTheConnectLineSplit) {
  startModem({"--split", "--split-at", "12", "--answer", "CONNECT 14400/ARQ/V42BIS"});
  std::atomic<int> publishedSpeed{0};
  modem_.OnGotLineSpeed = [&](TQkCustomModem&, std::int32_t speed) { publishedSpeed = speed; };
  modem_.AutoAnswer(2);
  fake_->signal(SIGUSR1);
  ASSERT_TRUE(waitFor(mstModemIsConnected));
  EXPECT_EQ(only(takeEvents(), {mstModemRing, mstConnect, mstGotLineSpeed, mstGotErrCorrection,
                                mstGotDataCompression, mstModemIsConnected}),
            (Events{{mstModemRing, 0},
                    {mstModemRing, 0},
                    {mstConnect, 0},
                    {mstGotLineSpeed, 14400},
                    {mstGotErrCorrection, 0},
                    {mstGotDataCompression, 0},
                    {mstModemIsConnected, 0}}));
  EXPECT_EQ(modem_.virtualRings, 2);
  EXPECT_EQ(modem_.virtualConnected, 1);
  EXPECT_EQ(modem_.ConnectSpeed(), 14400);
  EXPECT_EQ(publishedSpeed.load(), 14400);
  EXPECT_EQ(port_.Baud(), 19200);  // LockDTE keeps the port's rate
  EXPECT_NE(logTime("ANSWER"), -1);
}

TEST_F(QkModemTest, HangUpWithTheEscapeSequenceAndItsGuardTimes) {
  startModem({"--guard", "300"});
  modem_.Answer();
  ASSERT_TRUE(waitFor(mstModemIsConnected));
  pump(400ms);  // the guard time before "+++"
  modem_.Hangup();
  ASSERT_TRUE(waitFor(mstCommandProcessed));
  EXPECT_TRUE(waitForLog("HANGUP"));
  const long plusses = logTime("PLUS3");
  const long escape = logTime("ESCAPE");
  const long hangup = logTime("RX ATH0");
  ASSERT_NE(plusses, -1) << fakeLog();
  ASSERT_NE(escape, -1) << fakeLog();
  ASSERT_NE(hangup, -1) << fakeLog();
  // The modem took "+++" as the escape (silence before and after it), and
  // "~~~" held three pauses of 9 ticks before "ATH0" followed.
  EXPECT_LT(plusses, escape);
  EXPECT_LT(escape, hangup);
  EXPECT_GE(hangup - plusses, 3 * 9 * 55 - 200);
  EXPECT_NE(logTime("HANGUP"), -1);
}

TEST_F(QkModemTest, AnswerTimesOutByItsTimer) {
  startModem({"--answer", "NONE"});
  modem_.SetAnswerTimeout(2);
  modem_.Answer();
  ASSERT_TRUE(waitFor(mstAnswerTimedOut));
  EXPECT_EQ(only(takeEvents(), {mstAnswerCount, mstConnectFailed, mstAnswerTimedOut}),
            (Events{{mstAnswerCount, 1}, {mstConnectFailed, 0}, {mstAnswerTimedOut, 0}}));
}

TEST_F(QkModemTest, ChangesWhileBusyAreRefusedAndTheOldValueKept) {
  startModem({"--answer", "NONE"});
  modem_.Answer();
  try {
    modem_.SetInitCmd("ATZ9^M");
    ADD_FAILURE() << "no exception";
  } catch (const EModemBusy& e) {
    EXPECT_EQ(e.ErrorCode(), -4002);
    EXPECT_STREQ(e.what(), "Modem is busy elsewhere");
  }
  EXPECT_EQ(modem_.InitCmd(), "AT&F^M");
  modem_.CancelCall();
  modem_.SetInitCmd("ATZ9^M");
  EXPECT_EQ(modem_.InitCmd(), "ATZ9^M");
}

TEST_F(QkModemTest, ClosingThePortDeactivatesTheModem) {
  startModem();
  ASSERT_TRUE(modem_.ModemActive());
  port_.SetOpen(false);
  EXPECT_FALSE(modem_.ModemActive());
}

}  // namespace
}  // namespace qp::comm
