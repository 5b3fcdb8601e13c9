// The base of the fax component tests against a modem peer: a fresh
// machine root and work folder, the peer whose pseudo-terminal is the
// component's COM port, and the notifications the component posts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/serial/ComPort.h"
#include "tests/comm/fax/FaxTestSupport.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

// A fax component with its engine record in reach, for the record's
// time-outs.
template <class Component>
class EngineProbe : public Component {
 public:
  using Component::Engine;
};

template <class Component, class Peer>
class FaxComponentTest : public ::testing::Test {
 protected:
  // Makes the pseudo-terminal COM<number> of the machine root and sets the
  // port to it without a prompt.
  void LinkPort(const std::filesystem::path& pty, int number) {
    std::filesystem::path com = root.path() / "com";
    std::filesystem::create_directories(com);
    std::filesystem::create_symlink(pty, com / ("COM" + std::to_string(number)));
    port.SetComNumber(number);
    port.SetPromptForPort(false);
  }

  // Puts the component on the port under its station id.
  void PutOnPort(const std::string& stationId) {
    fax.SetComPort(&port);
    fax.SetStationID(stationId);
  }

  TempMachineRoot root;
  TempDir dir;
  std::unique_ptr<Peer> peer;
  comm::TQkComPort port;
  Component fax;
  FaxEventLog events;
  std::vector<std::int32_t>& logs = events.logs;
  std::vector<std::int32_t>& errors = events.errors;
  std::atomic<bool>& finished = events.finished;
  std::int32_t& finishCode = events.finishCode;
};

}  // namespace qp::test

// The names the fax component tests use.
namespace qp::comm {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qp::test::PumpUntil;
}  // namespace qp::comm
