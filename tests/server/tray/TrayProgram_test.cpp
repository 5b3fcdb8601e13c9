// The vexo32 tray program as a process: the admin commands "EXIT" (the
// shutdown sequence, then the process ends) and "HALT" (the process ends at
// once), and a second tray instance that ends without starting servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/RegistryAccess.h"
#include "platform/WindowDirectory.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

// Bounds a wait for a process, a window or a connection; only a hang
// reaches it, not a machine with every core busy.
constexpr std::chrono::milliseconds kHang = 60s;

// Everything the server sends until it closes the connection or limit
// passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return text;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return text;
    char chunk[512];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

bool exitedWithZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class TrayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A store path, and no server that would need a well-known port.
    RegWriteString("Server", "Data Path", data_.path().string());
    RegWriteInteger("Server", "SMTP Server On", 0);
    RegWriteInteger("Server", "POP Server On", 0);
    RegWriteInteger("Server", "Local Server On", 0);
    RegWriteInteger("Server", "Sweeper", 0);
    RegWriteInteger("ISP", "ISP Server On", 0);
    port_ = test::reserveLoopbackPort();
  }
  std::unique_ptr<test::ChildProcess> startTray(int adminPort,
                                                std::vector<std::string> args = {}) {
    args.insert(args.begin(), test::programPath("vexo32").string());
    return std::make_unique<test::ChildProcess>(
        args,
        std::vector<std::string>{"QUILLPOST_ADMIN_PORT=" + std::to_string(adminPort),
                                 "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"});
  }
  // Sends one admin command to the tray program and returns what came back
  // until the connection closed.
  std::string command(const std::string& line, std::chrono::milliseconds listen = kHang) {
    int fd = test::connectLoopback(port_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    std::string data = line + "\r\n";
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    std::string reply = readUntilClosed(fd, listen);
    ::close(fd);
    return reply;
  }

  test::TempMachineRoot root_;
  test::TempDir data_;
  int port_ = 0;
};

TEST_F(TrayProgramTest, AdminExitShutsDownAndEndsTheProcess) {
  auto tray = startTray(port_);
  ASSERT_TRUE(test::waitForPort(port_)) << tray->output();
  // The control panel finds the running tray server by its window class.
  std::optional<platform::WindowInfo> window;
  for (auto until = std::chrono::steady_clock::now() + kHang;
       !window && std::chrono::steady_clock::now() < until;) {
    window = platform::findWindow("TfInvisible", "");
    if (!window) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->pid, tray->pid());
  EXPECT_EQ(window->caption, "Tarvel Quillpost Server");
  std::string reply = command("EXIT");
  // Only the greeting: EXIT has no reply; the shutdown closes the session.
  EXPECT_EQ(reply.find("+OK VEXO32 server (version 1.0) at "), 0u) << reply;
  EXPECT_EQ(reply.find("\r\n"), reply.size() - 2) << reply;
  int status = tray->wait(kHang);
  EXPECT_TRUE(exitedWithZero(status)) << status << "\n" << tray->output();
  EXPECT_FALSE(platform::findWindow("TfInvisible", "").has_value());
}

// Without a tray there is no message loop to leave: "EXIT" stops the
// service as a stop control does, and the service body ends the process.
TEST_F(TrayProgramTest, AdminExitStopsTheServiceRunWithoutManager) {
  auto service = startTray(port_, {"-N"});
  ASSERT_TRUE(test::waitForPort(port_)) << service->output();
  command("EXIT");
  int status = service->wait(kHang);
  EXPECT_TRUE(exitedWithZero(status)) << status << "\n" << service->output();
}

// HALT the moment the port opens, while the main thread is still setting
// up its windows: the process ends cleanly all the same.
TEST_F(TrayProgramTest, AdminHaltEndsTheProcessAtOnce) {
  for (int round = 0; round < 5; ++round) {
    auto tray = startTray(port_);
    int fd = -1;
    auto until = std::chrono::steady_clock::now() + kHang;
    while (fd < 0 && std::chrono::steady_clock::now() < until) {
      fd = test::connectLoopback(port_);
      if (fd < 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(fd, 0) << tray->output();
    auto started = std::chrono::steady_clock::now();
    const char halt[] = "HALT\r\n";
    ASSERT_EQ(::write(fd, halt, sizeof halt - 1), static_cast<ssize_t>(sizeof halt - 1));
    int status = tray->wait(kHang);
    ::close(fd);
    EXPECT_TRUE(exitedWithZero(status)) << status << "\n" << tray->output();
    // No shutdown sequence and no grace; the bound leaves a loaded machine
    // room to end the process.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST_F(TrayProgramTest, SecondInstanceEndsWithoutStartingServers) {
  auto first = startTray(port_);
  ASSERT_TRUE(test::waitForPort(port_)) << first->output();
  int secondPort = test::reserveLoopbackPort();
  auto second = startTray(secondPort);
  bool secondListened = false;
  int status = -1;
  auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until) {
    int fd = test::connectLoopback(secondPort);
    if (fd >= 0) {
      secondListened = true;
      ::close(fd);
    }
    if (!second->running()) {
      status = second->wait(kHang);  // it has ended: at once
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(exitedWithZero(status)) << status << "\n" << second->output();
  EXPECT_FALSE(secondListened);
  // The first one still serves.
  EXPECT_TRUE(first->running());
  EXPECT_NE(command("QUIT").find("+OK VEXO32 Server signing off."), std::string::npos);
  command("EXIT");
  EXPECT_TRUE(exitedWithZero(first->wait(kHang))) << first->output();
}

}  // namespace
}  // namespace qp
