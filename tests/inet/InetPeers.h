// Peers of the Internet component tests: loopback addresses of their own
// for servers on fixed ports (DNS on 53), and the scripted and packaged
// servers started by the tests and stopped by process id.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnv.h"

namespace qp::test {

// 127.A.B.N with A and B from this process's id, so that parallel test
// programs never bind the same address; N tells this program's servers
// apart (2 and up).
inline std::string ownLoopback(int N) {
  const int pid = static_cast<int>(::getpid());
  return "127." + std::to_string(64 + pid % 128) + "." + std::to_string(pid / 128 % 254 + 1) + "." +
         std::to_string(N);
}

// Waits until the child's output holds Text (bounded); false otherwise.
inline bool waitForOutput(ChildProcess& Child, const std::string& Text,
                          std::chrono::milliseconds Limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Child.output().find(Text) != std::string::npos) return true;
    if (!Child.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::filesystem::path peerScript(const std::string& Name) {
  return sourceDir() / "tests" / "inet" / "peers" / Name;
}

}  // namespace qp::test
