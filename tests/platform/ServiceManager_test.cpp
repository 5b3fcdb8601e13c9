// The service manager across processes: this test program installs itself
// as a service; when the manager starts it (QP_TEST_SERVICE_MODE set), a
// static initialiser runs the small service below instead of the tests.
#include "platform/ServiceManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "tests/support/TestEnv.h"

namespace qp::platform {
namespace {

using namespace std::chrono_literals;

// The manager keeps this service's files in the folder "services/test service", which TearDown and
// ReusedProcessIdDoesNotKeepAServiceAlive read directly.
constexpr const char* kName = "Test Service";

// --- the service side, run in the started process ------------------------

struct ServiceState {
  // Guards stop and status, which the control handler and the service main both change.
  std::mutex lock;
  // Wakes the service main; its wait checks only stop, so a wake from pause, continue or
  // interrogate just goes back to waiting.
  std::condition_variable changed;
  bool stop = false;
  bool paused = false;
  // Set from RegisterServiceCtrlHandler before any report; report passes it on each status change.
  ServiceStatusHandle handle;
  ServiceStatus status;
};

// Replaces only the state and accepted controls and sends the whole status, so a win32ExitCode set
// earlier goes out with every report; callers hold s.lock.
void report(ServiceState& s, uint32_t state, uint32_t accepted) {
  s.status.currentState = state;
  s.status.controlsAccepted = accepted;
  SetServiceStatus(s.handle, s.status);
}

// Reports running once the file that QP_TEST_SERVICE_GATE names exists (at
// once without one), accepts stop, pause and continue, and reports stopped
// on a stop.
void runTestService() {
  ServiceState s;
  // The dispatcher runs this lambda as the service main and returns only after it ends.
  // StartService(kName, {"42"}) arrives here with "42" as args[1], hence the index below.
  uint32_t result = StartServiceCtrlDispatcher(kName, [&](const std::vector<std::string>& args) {
    // Reported with every non-stop state; stop pending and stopped report 0 so no control is taken
    // after a stop.
    constexpr uint32_t kAll = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    // The handler must run outside the service main, which sits in the wait below until stop is
    // set, so it takes the same lock.
    s.handle = RegisterServiceCtrlHandler(kName, [&](uint32_t control) {
      std::lock_guard<std::mutex> guard(s.lock);
      if (control == SERVICE_CONTROL_STOP) {
        s.stop = true;
        // Only marks the stop; the service main wakes on the notify and reports SERVICE_STOPPED
        // itself.
        report(s, SERVICE_STOP_PENDING, 0);
      } else if (control == SERVICE_CONTROL_PAUSE) {
        // Pause and continue only change the reported state; the service keeps waiting for stop
        // either way.
        report(s, SERVICE_PAUSED, kAll);
      } else if (control == SERVICE_CONTROL_CONTINUE) {
        report(s, SERVICE_RUNNING, kAll);
      }
      s.changed.notify_all();
    });
    // Until the running report below nothing is declared accepted, so the manager refuses a stop
    // while start-pending, as StartPauseContinueStop checks.
    if (const char* gate = std::getenv("QP_TEST_SERVICE_GATE")) {
      // After 60 seconds without the gate file the service reports running anyway.
      auto giveUp = std::chrono::steady_clock::now() + 60s;
      while (!std::filesystem::exists(gate) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    }
    // Held from here so a control can't report between the exit code being set and the running
    // report; the wait releases it.
    std::unique_lock<std::mutex> l(s.lock);
    // A start argument that isn't a number gives atoi's 0.
    s.status.win32ExitCode = args.size() > 1 ? static_cast<uint32_t>(std::atoi(args[1].c_str())) : 0;
    report(s, SERVICE_RUNNING, kAll);
    s.changed.wait(l, [&] { return s.stop; });
    report(s, SERVICE_STOPPED, 0);
  });
  // _Exit skips atexit handlers and static destructors and never returns, so this process never
  // goes on into the test runner's main; a failing dispatcher exits with 3.
  std::_Exit(result == 0 ? 0 : 3);
}

// Initialised before main runs; in service mode runTestService never returns, so the value is only
// reached, and unused, in test runs.
const bool serviceMode = [] {
  if (std::getenv("QP_TEST_SERVICE_MODE")) runTestService();
  return false;
}();

// --- the tests --------------------------------------------------------------

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class ServiceManagerTest : public ::testing::Test {
 protected:
  // Set before any start, so a process the manager starts from this program takes the service
  // branch above.
  void SetUp() override { setenv("QP_TEST_SERVICE_MODE", "1", 1); }
  void TearDown() override {
    unsetenv("QP_TEST_SERVICE_GATE");
    // Kills a service process a test left running, so the next test never finds it.
    if (pid_t pid = ServiceProcessId(kName)) ::kill(pid, SIGKILL);
    // On failure dumps the service's output log and status file from the machine root.
    if (HasFailure()) {
      std::cerr << "service output:\n"
                << qp::test::readFile(root_.path() / "services" / "test service" / "output.log")
                << "status:\n"
                << qp::test::readFile(root_.path() / "services" / "test service" / "status");
    }
    unsetenv("QP_TEST_SERVICE_MODE");
  }

  // Returns the manager's error code, 0 on success.
  uint32_t install(const std::string& name = kName, std::vector<std::string> command = {}) {
    ServiceConfig config;
    config.name = name;
    config.displayName = name + " display";
    config.startType = SERVICE_AUTO_START;
    // An empty command means this very program, so starting the service runs runTestService.
    config.command = command.empty() ? std::vector<std::string>{selfPath()} : command;
    return CreateService(config);
  }

  // A failed query gives 0, so waitForState keeps polling rather than matching.
  uint32_t state() {
    ServiceStatus status;
    if (QueryServiceStatus(kName, status) != 0) return 0;
    return status.currentState;
  }

  // The bound only ends a hang: a loaded machine may start the process
  // slowly.
  bool waitForState(uint32_t wanted, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state() == wanted) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look, so a state reached during the final sleep still counts.
    return state() == wanted;
  }

  qp::test::TempMachineRoot root_;
};

TEST(ServiceErrorTextTest, KnownCodesHaveTheSystemText) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {1056, "An instance of the service is already running."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1073, "The specified service already exists."},
      {1072, "The specified service has been marked for deletion."},
      {4242, ""},
  };
  // Streams the code so a failing case names itself; 4242 checks that an unknown code gives empty
  // text.
  for (const auto& c : cases) EXPECT_EQ(ServiceErrorText(c.code), c.text) << c.code;
}

TEST_F(ServiceManagerTest, CreateQueryAndDelete) {
  ASSERT_EQ(install(), 0u);
  // A failing call also leaves its code for LastServiceError.
  EXPECT_EQ(install(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(LastServiceError(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(install("TEST SERVICE"), ERROR_SERVICE_EXISTS) << "names match without case";
  // A slash in a name is refused.
  EXPECT_EQ(install("bad/name"), ERROR_INVALID_NAME_CODE);

  ServiceConfig config;
  // Looked up in lower case, the service gives back its name as installed.
  ASSERT_EQ(QueryServiceConfig("test service", config), 0u);
  EXPECT_EQ(config.name, kName);
  EXPECT_EQ(config.displayName, "Test Service display");
  EXPECT_EQ(config.startType, SERVICE_AUTO_START);
  EXPECT_EQ(config.command, std::vector<std::string>{selfPath()});

  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(kName, status), 0u);
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);
  // Stopping a stopped service is refused as not active.
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_STOP, status), ERROR_SERVICE_NOT_ACTIVE);

  EXPECT_EQ(DeleteService(kName), 0u);
  // Once deleted, every call on the name reports it does not exist.
  EXPECT_EQ(DeleteService(kName), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(QueryServiceStatus(kName, status), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(StartService(kName), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, NamesAndCommandsKeepEveryByteAndOldFilesStillRead) {
  ServiceConfig config;
  config.name = "Odd Service";
  // Percent signs, backslashes, newline and tab must come back unchanged.
  config.displayName = "50% \\share\nnext\tline";
  config.startType = SERVICE_DEMAND_START;
  config.command = {"/bin/true", "C:\\new", "%41"};
  ASSERT_EQ(CreateService(config), 0u);
  ServiceConfig read;
  ASSERT_EQ(QueryServiceConfig("odd service", read), 0u);
  EXPECT_EQ(read.displayName, config.displayName);
  EXPECT_EQ(read.command, config.command);

  // A configuration as written before: backslash escapes, "%" as it stands.
  std::filesystem::create_directories(root_.path() / "services" / "old service");
  // Decoded by the old rules: "\\\\" gives one backslash, "\\n" a newline, "\\r" a CR, while "%41"
  // stays as written; start=3 reads as demand start.
  qp::test::writeFile(root_.path() / "services" / "old service" / "config",
                      "name=Old Service\ndisplay=50%41 \\\\share\\nnext\nstart=3\n"
                      "command=/bin/true\ncommand=a\\rb\n");
  ASSERT_EQ(QueryServiceConfig("Old Service", read), 0u);
  EXPECT_EQ(read.name, "Old Service");
  EXPECT_EQ(read.displayName, "50%41 \\share\nnext");
  EXPECT_EQ(read.startType, SERVICE_DEMAND_START);
  EXPECT_EQ(read.command, (std::vector<std::string>{"/bin/true", "a\rb"}));
}

TEST_F(ServiceManagerTest, StartPauseContinueStop) {
  ASSERT_EQ(install(), 0u);
  // The service stays start-pending until the gate file appears.
  std::filesystem::path gate = root_.path() / "running-gate";
  // Set before the start so the started process finds it in its environment.
  setenv("QP_TEST_SERVICE_GATE", gate.c_str(), 1);
  ASSERT_EQ(StartService(kName), 0u);
  // Read right after the start, before the gate exists, so the service can only be start-pending.
  EXPECT_EQ(state(), SERVICE_START_PENDING);
  EXPECT_EQ(StartService(kName), ERROR_SERVICE_ALREADY_RUNNING);
  ServiceStatus status;
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_STOP, status), ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
      << "no control is accepted while start-pending";
  // Creating the file lets the service main go on to its running report.
  qp::test::writeFile(gate, "");
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
  EXPECT_NE(ServiceProcessId(kName), 0);

  struct Step {
    uint32_t control;
    uint32_t expectedState;
  } steps[] = {
      {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING},
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
  };
  // ControlService fills status with the state after each control: interrogate leaves it running,
  // pause and continue toggle it.
  for (const auto& step : steps) {
    ASSERT_EQ(ControlService(kName, step.control, status), 0u) << step.control;
    EXPECT_EQ(status.currentState, step.expectedState) << step.control;
  }
  ASSERT_EQ(ControlService(kName, SERVICE_CONTROL_STOP, status), 0u);
  ASSERT_TRUE(waitForState(SERVICE_STOPPED));
  ASSERT_EQ(QueryServiceStatus(kName, status), 0u);
  // No start arguments were given, so the service set exit code 0.
  EXPECT_EQ(status.win32ExitCode, 0u);

  // Started again at once, while the old process may still be ending.
  ASSERT_EQ(StartService(kName), 0u);
  EXPECT_TRUE(waitForState(SERVICE_RUNNING));
}

TEST_F(ServiceManagerTest, StartArgumentsReachTheService) {
  ASSERT_EQ(install(), 0u);
  // Becomes args[1] in the service main, which puts 42 in win32ExitCode.
  ASSERT_EQ(StartService(kName, {"42"}), 0u);
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(kName, status), 0u);
  EXPECT_EQ(status.win32ExitCode, 42u);
}

TEST_F(ServiceManagerTest, KilledServiceReadsAsStopped) {
  ASSERT_EQ(install(), 0u);
  ASSERT_EQ(StartService(kName), 0u);
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
  pid_t pid = ServiceProcessId(kName);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitForState(SERVICE_STOPPED));
  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(kName, status), 0u);
  EXPECT_EQ(status.win32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(ServiceProcessId(kName), 0);
  // And it can be started again.
  ASSERT_EQ(StartService(kName), 0u);
  EXPECT_TRUE(waitForState(SERVICE_RUNNING));
}

TEST_F(ServiceManagerTest, ReusedProcessIdDoesNotKeepAServiceAlive) {
  ASSERT_EQ(install(), 0u);
  // A status left by a process whose id now belongs to this (other) process.
  qp::test::writeFile(root_.path() / "services" / "test service" / "status",
                      "state=4\naccepted=1\npid=" + std::to_string(::getpid()) +
                          "\nstarttime=1\n");
  // The pid is alive, since it is this test process, yet the start time doesn't match it, so the
  // entry reads as stopped and a new start is allowed.
  EXPECT_EQ(state(), SERVICE_STOPPED);
  EXPECT_EQ(StartService(kName), 0u);
  EXPECT_TRUE(waitForState(SERVICE_RUNNING));
}

TEST_F(ServiceManagerTest, MissingProgramFailsToStart) {
  // The start fails at once with file-not-found, and the service is left stopped.
  ASSERT_EQ(install(kName, {"/nonexistent/program"}), 0u);
  EXPECT_EQ(StartService(kName), ERROR_FILE_NOT_FOUND_CODE);
  EXPECT_EQ(state(), SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, DeletingARunningServiceWaitsForItsStop) {
  ASSERT_EQ(install(), 0u);
  ASSERT_EQ(StartService(kName), 0u);
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
  // Deleting a running service succeeds but only marks it; repeat deletes and reinstalls are
  // refused until it stops.
  ASSERT_EQ(DeleteService(kName), 0u);
  EXPECT_EQ(DeleteService(kName), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(install(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceStatus status;
  ASSERT_EQ(ControlService(kName, SERVICE_CONTROL_STOP, status), 0u);
  // Polls until the query fails, i.e. until the stop has removed the service.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (QueryServiceStatus(kName, status) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(QueryServiceStatus(kName, status), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(install(), 0u);
}

TEST_F(ServiceManagerTest, DispatcherRefusesAProcessTheManagerDidNotStart) {
  ASSERT_EQ(install(), 0u);
  // This test process was not started by the manager, so the dispatcher fails without calling the
  // service main and the handler registration gives an invalid handle.
  unsetenv("QP_TEST_SERVICE_MODE");
  bool called = false;
  EXPECT_EQ(StartServiceCtrlDispatcher(kName, [&](const std::vector<std::string>&) { called = true; }),
            ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_FALSE(called);
  EXPECT_FALSE(RegisterServiceCtrlHandler(kName, [](uint32_t) {}).valid());
}

}  // namespace
}  // namespace qp::platform
