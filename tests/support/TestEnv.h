// Small fixtures shared by the tests: a fresh machine root per test,
// loopback ports and addresses reserved across test processes, and server
// processes started and stopped by process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Fails the test when a peer that scripts/setup provides is missing: a
// missing peer is a broken set-up, never a reason to pass over a check.
#define QP_REQUIRE_PEER(present, what) \
  if (present) {                       \
  } else                               \
    GTEST_FAIL() << what << " is missing: scripts/setup provides it"

namespace qp::test {

// Points QUILLPOST_ROOT at a new temporary folder for its lifetime and
// removes the folder afterwards.  Unless the test chose an admin port
// (QUILLPOST_ADMIN_PORT), it reserves one for the servers under the root.
class TempMachineRoot {
 public:
  TempMachineRoot();
  ~TempMachineRoot();
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
  bool setAdminPort_ = false;
};

// A new empty temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port for a server of this test (ours or a peer's) on loopback or on
// every interface.  It is reserved for this process's life: every test
// process on the machine, of any checkout, honours the reservation (a lock
// file per port in a shared folder), and the port lies below the kernel's
// ephemeral range, so no outgoing connection and no bind to port 0 can take
// it meanwhile.  A port nobody listens on is reserved the same way.
int reserveLoopbackPort();

// "127.A.B": a loopback /24 reserved the same way for this process's life,
// for peers that need fixed ports (DNS on 53, SMTP on 25) on an address of
// their own.
std::string reservedLoopbackNet();

// A TCP socket listening on 127.0.0.1 on a port the system chose: its
// descriptor (-1 on failure), the port in port.
int listenLoopback(int& port);

// A TCP connection to 127.0.0.1:port: its descriptor, -1 when nothing listens.
// A receiveBuffer above 0 sets the socket's receive buffer before the
// connect (small, so that replies the test does not read fill it soon).
int connectLoopback(int port, int receiveBuffer = 0);

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The folder where scripts/setup unpacks peers that are not installed as
// packages (Postfix's smtp-sink and smtp-source).
std::filesystem::path peersDir();

// The folder of smtp-sink and smtp-source as scripts/setup unpacked them;
// empty when they are not there.
std::filesystem::path PostfixTools();

// The build folder and the source folder, from the test environment.
std::filesystem::path buildDir();
std::filesystem::path sourceDir();

// A program of the build (for example "vexo32") by name.
std::filesystem::path programPath(const std::string& name);

// The command line that runs this test program as one of its helper process
// roles: a test named DISABLED_..., which neither the test list (qp_tests)
// nor a plain run of the program takes as a test.  role is its full name
// ("Suite.DISABLED_Role").
std::vector<std::string> helperRoleCommand(const std::string& role);

// A child process started with argv, its output sent to a log file in the
// machine root; killed (SIGKILL) and reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig to the process.
  void signal(int sig);
  // Waits up to limit for the process to end; returns its wait status or -1.
  int wait(std::chrono::milliseconds limit);
  bool running();
  std::string output() const;  // what it wrote to stdout and stderr

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path log_;
};

// Runs a command line through /bin/sh and returns its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult runCommand(const std::string& commandLine);

// The folder of Python's own email test messages (msg_*.txt) for the
// Python that /usr/bin/python3 is, asked of that Python; empty when it or
// its test suite is not installed.
std::filesystem::path pythonEmailTestData();

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& data);

}  // namespace qp::test
