// The dial-up tests' set-up: a peers folder and a run folder in the machine
// root, and dialup.conf naming them and the daemon (by default the
// stand-in tests/platform/standin-pppd, which behaves as pppd does without
// a modem).
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/TestEnv.h"

namespace qp::test {

inline std::filesystem::path standInDaemon() { return sourceDir() / "tests" / "platform" / "standin-pppd"; }

// Writes Root/dialup.conf for Root/peers and Root/run (both created).
inline void useDialUpDaemon(const std::filesystem::path& Root, const std::filesystem::path& Daemon = standInDaemon()) {
  std::filesystem::create_directories(Root / "peers");
  std::filesystem::create_directories(Root / "run");
  writeFile(Root / "dialup.conf", "peers=" + (Root / "peers").string() + "\ndaemon=" + Daemon.string() +
                                      "\nrundir=" + (Root / "run").string() + "\n");
}

}  // namespace qp::test
