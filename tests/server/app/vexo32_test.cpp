// The vexo32 program's start-up: the service switches, the service run by
// the service manager and in the foreground, and the choice between the
// service and the tray program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "server/host/ShutdownGuard.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr const char* kService = "Quillpost Server";
// Bounds a wait for a process or the service manager; only a hang reaches
// it, not a machine with every core busy.
constexpr std::chrono::milliseconds kHang = 60s;

struct Outcome {
  int exitCode = -1;  // -1: still running at the limit, or killed
  std::string output;
};

class Vexo32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The admin server of a started program listens on a port of its own.
    adminPort_ = test::reserveLoopbackPort();
    setenv("QUILLPOST_ADMIN_PORT", std::to_string(adminPort_).c_str(), 1);
    RegWriteString("Server", "Data Path", data_.path().string());
    // The SMTP and POP3 servers listen on free ports; no Internet passes.
    RegWriteString("Server", "SMTP Listener Port", std::to_string(test::reserveLoopbackPort()));
    RegWriteString("Server", "POP Listener Port", std::to_string(test::reserveLoopbackPort()));
    RegWriteInteger("ISP", "ISP Server On", 0);
  }
  void TearDown() override {
    if (pid_t pid = platform::ServiceProcessId(kService)) ::kill(pid, SIGKILL);
    if (HasFailure()) {
      std::cerr << "service output:\n"
                << test::readFile(root_.path() / "services" / "quillpost server" / "output.log");
    }
    unsetenv("QUILLPOST_ADMIN_PORT");
  }

  static std::string program() { return test::programPath("vexo32").string(); }

  // limit only bounds a hang: a program that should end runs well within it.
  Outcome run(const std::vector<std::string>& args, std::chrono::milliseconds limit = kHang) {
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    Outcome outcome;
    int status = child.wait(limit);
    if (status != -1 && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    outcome.output = child.output();
    return outcome;
  }

  uint32_t state() {
    platform::ServiceStatus status;
    if (platform::QueryServiceStatus(kService, status) != 0) return 0;
    return status.currentState;
  }

  bool waitForState(uint32_t wanted, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (state() != wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  bool waitForTrace(const std::string& line, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (test::readFile(root_.path() / "svc.log").find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  test::TempMachineRoot root_;
  test::TempDir data_;
  int adminPort_ = 0;
};

TEST_F(Vexo32Test, InstallAndDeleteTheService) {
  struct Step {
    const char* arg;
    int exitCode;
    const char* output;
  } steps[] = {
      {"-I", 0, ""},
      {"-i", 1, "Error 1073 : The specified service already exists."},
      {"-D", 0, ""},
      {"-d", 1, "Error 1060 : The specified service does not exist as an installed service."},
  };
  for (const auto& step : steps) {
    Outcome outcome = run({step.arg});
    EXPECT_EQ(outcome.exitCode, step.exitCode) << step.arg;
    EXPECT_NE(outcome.output.find(step.output), std::string::npos)
        << step.arg << ": " << outcome.output;
    if (std::string(step.arg) == "-I") {
      platform::ServiceConfig config;
      ASSERT_EQ(platform::QueryServiceConfig(kService, config), 0u);
      EXPECT_EQ(config.displayName, kService);
      EXPECT_EQ(config.startType, platform::SERVICE_AUTO_START);
      EXPECT_EQ(config.command,
                std::vector<std::string>{std::filesystem::canonical(program()).string()});
    }
  }
  platform::ServiceStatus status;
  EXPECT_EQ(platform::QueryServiceStatus(kService, status), platform::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(Vexo32Test, BadServiceSwitchesEndWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-L", "-X"}, "Unknown switch -X"},
      {{"-l", "-XY"}, "Invalid parameter -XY"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exitCode, 1) << c.message;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
  }
}

class ForegroundServiceTest : public Vexo32Test,
                              public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ForegroundServiceTest, TracesAndStopsOnSignal) {
  ChildProcess child({program(), GetParam()[0], GetParam()[1]});
  ASSERT_TRUE(waitForTrace("Control request received 00000002", kHang)) << child.output();
  // The body started the servers: the admin server answers.
  ASSERT_TRUE(test::waitForPort(adminPort_, kHang)) << child.output();
  auto stopAt = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  int status = child.wait(kHang);
  // Not held up by the shutdown's grace for sessions (there are none); the
  // rest of it is room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, kShutdownGrace);
  ASSERT_TRUE(WIFEXITED(status)) << child.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.output();
  std::string trace = test::readFile(root_.path() / "svc.log");
  EXPECT_EQ(trace,
            "Service Main Here\n"
            "Control request received 00000002\n"
            "Control request received 00000003\n");
  // Nothing was reported to the manager.
  platform::ServiceStatus serviceStatus;
  EXPECT_EQ(platform::QueryServiceStatus(kService, serviceStatus),
            platform::ERROR_SERVICE_DOES_NOT_EXIST);
}

INSTANTIATE_TEST_SUITE_P(AnyCase, ForegroundServiceTest,
                         ::testing::Values(std::vector<std::string>{"-L", "-N"},
                                           std::vector<std::string>{"-l", "-n"}));

TEST_F(Vexo32Test, ServiceRunByTheManager) {
  ASSERT_EQ(run({"-I"}).exitCode, 0);
  // "-L" as a start argument switches the trace on.
  ASSERT_EQ(platform::StartService(kService, {"-L"}), 0u);
  EXPECT_EQ(state(), platform::SERVICE_START_PENDING);
  ASSERT_TRUE(waitForState(platform::SERVICE_RUNNING, kHang));

  // The tray program ends at once while the service runs (one that served
  // instead would run until killed at the limit).
  auto started = std::chrono::steady_clock::now();
  Outcome tray = run({});
  EXPECT_EQ(tray.exitCode, 0) << tray.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHang / 2);

  platform::ServiceStatus status;
  ASSERT_EQ(platform::ControlService(kService, platform::SERVICE_CONTROL_PAUSE, status), 0u);
  ASSERT_TRUE(waitForState(platform::SERVICE_PAUSED, kHang));
  ASSERT_EQ(platform::ControlService(kService, platform::SERVICE_CONTROL_CONTINUE, status), 0u);
  ASSERT_TRUE(waitForState(platform::SERVICE_RUNNING, kHang));

  ASSERT_EQ(platform::ControlService(kService, platform::SERVICE_CONTROL_STOP, status), 0u);
  EXPECT_TRUE(waitForState(platform::SERVICE_STOPPED, kHang));
  ASSERT_EQ(platform::QueryServiceStatus(kService, status), 0u);
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(test::readFile(root_.path() / "svc.log"),
            "Service Main Here\n"
            "Control request received 00000002\n"
            "Control request received 00000006\n"
            "Control request received 00000005\n"
            "Control request received 00000003\n");

  // Killed: the manager shows it stopped.
  ASSERT_EQ(platform::StartService(kService), 0u);
  ASSERT_TRUE(waitForState(platform::SERVICE_RUNNING, kHang));
  ::kill(platform::ServiceProcessId(kService), SIGKILL);
  EXPECT_TRUE(waitForState(platform::SERVICE_STOPPED, kHang));
}

TEST_F(Vexo32Test, FailingBodyEndsTheServiceStopped) {
  RegWriteString("Server", "SMTP Listener Port", "abc");
  Outcome foreground = run({"-N"});
  EXPECT_EQ(foreground.exitCode, 1) << foreground.output;
  EXPECT_NE(foreground.output.find("the service body failed: \"SMTP Listener Port\": 'abc' is not a valid "
                                   "integer value"),
            std::string::npos)
      << foreground.output;
  RegWriteString("Server", "SMTP Listener Port", "99999");
  foreground = run({"-N"});
  EXPECT_EQ(foreground.exitCode, 1) << foreground.output;
  EXPECT_NE(foreground.output.find("\"SMTP Listener Port\": '99999' is not a port number"), std::string::npos)
      << foreground.output;
  RegWriteString("Server", "SMTP Listener Port", "abc");

  ASSERT_EQ(run({"-I"}).exitCode, 0);
  ASSERT_EQ(platform::StartService(kService), 0u);
  ASSERT_TRUE(waitForState(platform::SERVICE_STOPPED, kHang));
  platform::ServiceStatus status;
  ASSERT_EQ(platform::QueryServiceStatus(kService, status), 0u);
  EXPECT_EQ(status.win32ExitCode, platform::ERROR_SERVICE_SPECIFIC_ERROR);
}

TEST_F(Vexo32Test, StoppedServiceLeavesTheTrayProgramToRun) {
  ASSERT_EQ(run({"-I"}).exitCode, 0);
  ChildProcess tray({program()});
  // The tray program started the servers: the admin server answers.
  ASSERT_TRUE(test::waitForPort(adminPort_, kHang)) << tray.output();
  EXPECT_TRUE(tray.running()) << tray.output();

  // A second tray program ends at once.
  Outcome second = run({});
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_TRUE(tray.running());

  tray.signal(SIGKILL);
  tray.wait(kHang);
}

// Headless, nobody could press a message box's button: the tray program
// writes the settings' complaint to standard error and goes on serving.
TEST_F(Vexo32Test, TrayProgramWithoutDisplayWritesMessagesAndServes) {
  RegWriteString("Server", "Data Path", "");
  ChildProcess tray({program()});
  ASSERT_TRUE(test::waitForPort(adminPort_, kHang)) << tray.output();
  EXPECT_NE(tray.output().find("Please reinstall Quillpost"), std::string::npos) << tray.output();
  EXPECT_TRUE(tray.running());
  tray.signal(SIGKILL);
  tray.wait(kHang);
}

// A listening socket on a loopback port, as another program would hold it.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 5) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// What the server could not use is said on standard error, once each, and
// in the daily log: a listener port of the wrong type, a data folder that
// is not there, an admin port that another program holds.
TEST_F(Vexo32Test, ForegroundStartUpSaysWhatItCannotUse) {
  RegWriteInteger("Server", "SMTP Server On", 0);  // the ports below are not opened
  RegWriteInteger("Server", "POP Server On", 0);
  RegWriteInteger("Server", "ISP Log to file", 1);
  RegWriteInteger("Server", "POP Log to file", 1);
  platform::RegKey key;
  ASSERT_EQ(platform::RegKey::create(platform::Hive::LocalMachine, kSettingsKey, platform::KEY_ALL_ACCESS, key), 0);
  key.setDword("POP Listener Port", 1110);
  const std::string missing = (data_.path() / "deleted").string();
  RegWriteString("Server", "Data Path", missing);
  PortHolder holder(adminPort_);  // another program on the admin port
  ASSERT_TRUE(holder.bound());

  ChildProcess child({program(), "-N"});
  const std::string adminLine = "Admin server: port 127.0.0.1:" + std::to_string(adminPort_) +
                                " could not be opened (Address already in use); the admin server is not listening";
  auto deadline = std::chrono::steady_clock::now() + kHang;
  while (child.output().find(adminLine) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(child.output().find(adminLine), std::string::npos) << child.output();
  child.signal(SIGTERM);
  child.wait(kHang);
  const std::string output = child.output();
  const std::string lines[] = {
      adminLine,
      "\"POP Listener Port\" is stored as REG_DWORD 1110, but the server reads it as a REG_SZ text: it "
      "listens on port 110 instead",
      "The data folder " + missing + "/ (\"Data Path\") does not exist: the server has no message store",
  };
  for (const std::string& line : lines) {
    size_t at = output.find(line + "\n");
    ASSERT_NE(at, std::string::npos) << line << "\n" << output;
    EXPECT_EQ(output.find(line, at + 1), std::string::npos) << "said twice: " << line;
  }
  const auto now = std::chrono::system_clock::now();
  EXPECT_NE(test::readFile(LogFilePath(kLogISP, now)).find(adminLine), std::string::npos);
  EXPECT_NE(test::readFile(LogFilePath(kLogISP, now)).find(lines[2]), std::string::npos);
  EXPECT_NE(test::readFile(LogFilePath(kLogPOP, now)).find(lines[1]), std::string::npos);
}

}  // namespace
}  // namespace qp
