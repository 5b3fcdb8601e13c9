// The service framework run in this process without the manager ("-N"):
// the control loop against the body's worker thread, pause, bounded stop,
// failures of the body and the command-line errors.
#include "server/host/NTService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

// The body is swappable per test; the default loops on WaitRunning(2000) until it returns false
// and then reports success. canRun is what CanRun answers, and bodyRan shows whether the framework
// ever reached Execute.
class TestService : public TNTService {
 public:
  TestService() : TNTService("Test Service", "Test Service") {}
  std::function<int(TestService&)> body = [](TestService& s) {
    while (s.WaitRunning(2000)) {
    }
    return 0;
  };
  bool canRun = true;
  std::atomic<bool> bodyRan{false};

 protected:
  bool CanRun() override { return canRun; }
  int Execute() override {
    // Set before the body runs, so a body that throws or never returns still shows it was reached;
    // the stop-grace test polls this to send its stop only once the body is inside Execute.
    bodyRan = true;
    return body(*this);
  }
};

// Runs the service with "-N" on a thread of its own.
class RunningService {
 public:
  // Members initialise in declaration order (service_, result_, then thread_), so both are ready
  // before the thread's lambda can touch them.
  explicit RunningService(TestService& service)
      : service_(service), thread_([this] { result_ = service_.Run({"-N"}); }) {}
  // A test that returns early, for example through a failed ASSERT, leaves the thread joinable;
  // the stop lets Run return so the join cannot hang, and destroying a joinable std::thread would
  // terminate the process.
  ~RunningService() {
    if (thread_.joinable()) {
      service_.HandleControl(platform::SERVICE_CONTROL_STOP);
      thread_.join();
    }
  }
  // Polls Status every 5 ms; it returns false at the deadline so the caller's ASSERT fails instead
  // of hanging.
  bool waitForState(uint32_t state, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (service_.Status().currentState != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void join() { thread_.join(); }
  // Holds -1 until Run has returned on the thread; read it only after join().
  int result() const { return result_; }

 private:
  TestService& service_;
  int result_ = -1;
  std::thread thread_;
};

class NTServiceTest : public ::testing::Test {
 protected:
  qp::test::TempMachineRoot root_;
};

TEST_F(NTServiceTest, StopWhileTheBodyWaitsEndsTheWaitAtOnce) {
  TestService service;
  std::atomic<bool> waiting{false};
  service.body = [&](TestService& s) {
    waiting = true;
    while (s.WaitRunning(60'000)) {
    }
    return 0;
  };
  RunningService run(service);
  ASSERT_TRUE(run.waitForState(platform::SERVICE_RUNNING));
  // The stop must arrive while the body sits in its 60 s WaitRunning; sent before the body begins,
  // it would not test that the wait is cut short.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!waiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(waiting.load()) << "the body never began its wait";
  auto start = std::chrono::steady_clock::now();
  service.HandleControl(platform::SERVICE_CONTROL_STOP);
  run.join();
  // Far short of the minute's wait; the rest is room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A clean stop: state STOPPED, win32ExitCode 0 and Run returning the body's 0.
  ServiceStatus status = service.Status();
  EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(run.result(), 0);
}

TEST_F(NTServiceTest, PausedBodyDoesNoWorkUntilContinued) {
  TestService service;
  std::atomic<int> rounds{0};
  // Each 10 ms wait that returns true adds a round, so the count can only rise while WaitRunning
  // reports running.
  service.body = [&](TestService& s) {
    while (s.WaitRunning(10)) ++rounds;
    return 0;
  };
  RunningService run(service);
  ASSERT_TRUE(run.waitForState(platform::SERVICE_RUNNING));

  service.HandleControl(platform::SERVICE_CONTROL_PAUSE);
  ASSERT_TRUE(run.waitForState(platform::SERVICE_PAUSED));
  // Snapshot taken after PAUSED is observed; any rise over the next 200 ms means WaitRunning
  // returned true while paused.
  int atPause = rounds;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rounds, atPause) << "the body went on working while paused";

  service.HandleControl(platform::SERVICE_CONTROL_CONTINUE);
  ASSERT_TRUE(run.waitForState(platform::SERVICE_RUNNING));
  auto until = std::chrono::steady_clock::now() + 30s;
  while (rounds == atPause && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(rounds, atPause) << "the body did not work again once continued";

  // A stop while paused ends the body too.
  service.HandleControl(platform::SERVICE_CONTROL_PAUSE);
  ASSERT_TRUE(run.waitForState(platform::SERVICE_PAUSED));
  service.HandleControl(platform::SERVICE_CONTROL_STOP);
  run.join();
  EXPECT_EQ(service.Status().currentState, platform::SERVICE_STOPPED);
}

// How the body ends maps to the status: returning 0 gives zeros and process exit 0; returning 7
// gives ERROR_SERVICE_SPECIFIC_ERROR with specific code 7 and exit 1; throwing gives the same
// error with specific code 1 and exit 1.
TEST_F(NTServiceTest, HowTheBodyEndsSetsTheExitCode) {
  struct Case {
    const char* what;
    std::function<int(TestService&)> body;
    uint32_t win32ExitCode;
    uint32_t specificExitCode;
    int processExitCode;
  } cases[] = {
      {"returns 0 by itself", [](TestService&) { return 0; }, 0, 0, 0},
      {"returns 7", [](TestService&) { return 7; }, platform::ERROR_SERVICE_SPECIFIC_ERROR, 7, 1},
      {"throws",
       [](TestService&) -> int { throw std::runtime_error("no data path"); },
       platform::ERROR_SERVICE_SPECIFIC_ERROR, 1, 1},
  };
  for (const auto& c : cases) {
    TestService service;
    service.body = c.body;
    // Run is called on this thread; these bodies end by themselves, so no stop is needed.
    int result = service.Run({"-N"});
    ServiceStatus status = service.Status();
    EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED) << c.what;
    EXPECT_EQ(status.win32ExitCode, c.win32ExitCode) << c.what;
    EXPECT_EQ(status.serviceSpecificExitCode, c.specificExitCode) << c.what;
    EXPECT_EQ(result, c.processExitCode) << c.what;
  }
}

// With CanRun false, Run still returns 0 and reports STOPPED, but Execute is never entered.
TEST_F(NTServiceTest, ServiceThatCannotRunNeverStartsTheBody) {
  TestService service;
  service.canRun = false;
  EXPECT_EQ(service.Run({"-N"}), 0);
  EXPECT_FALSE(service.bodyRan);
  EXPECT_EQ(service.Status().currentState, platform::SERVICE_STOPPED);
}

TEST_F(NTServiceTest, BodyIgnoringTheStopIsGivenUpAfterTheGrace) {
  // The threadsafe style runs the death-test child as a fresh execution of the binary, needed
  // because the child starts the stopper and body threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestService service;
        service.SetStopGrace(300ms);
        service.body = [](TestService&) {
          std::this_thread::sleep_for(60s);
          return 0;
        };
        // The stop comes once the body runs (a stop before it would keep the
        // body from starting at all).
        std::thread stopper([&] {
          const auto until = std::chrono::steady_clock::now() + 30s;
          while (!service.bodyRan && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
          service.HandleControl(platform::SERVICE_CONTROL_STOP);
        });
        service.Run({"-N"});
        stopper.join();
        ServiceStatus status = service.Status();
        std::fprintf(stderr, "state %u exit %u\n", status.currentState, status.win32ExitCode);
      },
      ::testing::ExitedWithCode(1), "did not end within 300 ms.*\n.*state 1 exit 1053");
}

// Each malformed command line must make Run throw ENTException with exactly this text before the
// body starts; an exception of another type escapes and fails the test.
TEST_F(NTServiceTest, BadParametersRaiseTheirMessages) {
  struct Case {
    std::vector<std::string> params;
    const char* message;
  } cases[] = {
      {{"-X"}, "Unknown switch -X"},
      {{"/q"}, "Unknown switch /q"},
      {{"-XY"}, "Invalid parameter -XY"},
      {{"X"}, "Invalid parameter X"},
      {{"-"}, "Invalid parameter -"},
      {{"-L", "+L"}, "Invalid parameter +L"},
  };
  for (const auto& c : cases) {
    TestService service;
    try {
      service.Run(c.params);
      // Reached only when Run returned without throwing.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ENTException& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_FALSE(service.bodyRan);
  }
}

// CreateCode gives "Error <code>", followed by " : " and the system text when there is one; 4242
// has none, so the message stays "Error 4242".
TEST(ENTExceptionTest, MessageCarriesTheSystemText) {
  EXPECT_EQ(ENTException::CreateCode(1073).message(),
            "Error 1073 : The specified service already exists.");
  EXPECT_EQ(ENTException::CreateCode(1060).code(), 1060u);
  EXPECT_EQ(ENTException::CreateCode(4242).message(), "Error 4242");
}

}  // namespace
}  // namespace qp
