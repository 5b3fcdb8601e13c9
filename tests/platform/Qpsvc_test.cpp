// qpsvc, the service manager's command-line tool, against a service whose
// program never connects to the manager (so it stays start-pending).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/ServiceManager.h"
#include "tests/support/TestEnv.h"

namespace qp::platform {
namespace {

class QpsvcTest : public ::testing::Test {
 protected:
  // After each test, kills the service's process if one is still running, so the 300-second sleep
  // does not outlive the test. A zero id skips the kill.
  void TearDown() override {
    if (pid_t pid = ServiceProcessId("Sleeper")) ::kill(pid, SIGKILL);
  }
  // Runs the built qpsvc with the given arguments and returns its exit status and output.
  test::CommandResult qpsvc(const std::string& args) {
    return test::runCommand(test::programPath("qpsvc").string() + " " + args);
  }
  test::TempMachineRoot root_;
};

TEST_F(QpsvcTest, QueriesStartsControlsAndDeletes) {
  ServiceConfig config;
  config.name = "Sleeper";
  config.displayName = "Sleeps";
  config.startType = SERVICE_DEMAND_START;
  // sleep never talks to the manager, so after start the service stays start-pending.
  config.command = {"/bin/sleep", "300"};
  ASSERT_EQ(CreateService(config), 0u);

  // The steps run in order and build on each other. Stopping before a start fails, a second start
  // fails, and stop is refused while the service is start-pending. After delete the service is
  // only marked, so a further start fails. Output is matched as a substring, and "config sleeper"
  // in lower case still finds the service.
  struct Step {
    const char* args;
    int exitCode;
    const char* output;
  } steps[] = {
      {"query Nobody", 255, "Error 1060 : The specified service does not exist as an installed service."},
      {"config sleeper", 0, "DISPLAY_NAME: Sleeps\nSTART_TYPE: 3 DEMAND_START\nCOMMAND: /bin/sleep\nCOMMAND: 300\n"},
      {"query Sleeper", 0, "STATE: 1 STOPPED"},
      {"stop Sleeper", 255, "Error 1062 : The service has not been started."},
      {"start Sleeper", 0, "STATE: 2 START_PENDING"},
      {"start Sleeper", 255, "Error 1056 : An instance of the service is already running."},
      {"stop Sleeper", 255, "Error 1061 : The service cannot accept control messages at this time."},
      {"delete Sleeper", 0, ""},
      {"start Sleeper", 255, "Error 1072 : The specified service has been marked for deletion."},
      {"frobnicate Sleeper", 87, "usage: qpsvc"},
  };
  for (const auto& step : steps) {
    test::CommandResult result = qpsvc(step.args);
    EXPECT_EQ(result.status, step.exitCode) << step.args << "\n" << result.output;
    EXPECT_NE(result.output.find(step.output), std::string::npos) << step.args << "\n"
                                                                  << result.output;
  }
  // The marked service goes once its process has ended.
  ::kill(ServiceProcessId("Sleeper"), SIGKILL);
  test::CommandResult gone;
  // Removal does not follow the kill at once. Query is polled every 20 ms until it exits with 255,
  // bounded by 30 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    gone = qpsvc("query Sleeper");
    if (gone.status == 255 || std::chrono::steady_clock::now() > until) break;
    usleep(20000);
  }
  // If the loop ended on the timeout, this check reports the last output.
  EXPECT_NE(gone.output.find("Error 1060"), std::string::npos) << gone.output;
}

}  // namespace
}  // namespace qp::platform
