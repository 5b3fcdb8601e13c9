// A test of one file in the Windows directory: a fresh machine root for
// each test and the path of the file the test reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/MachineRoot.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

class WindowsFileTest : public ::testing::Test {
 protected:
  explicit WindowsFileTest(std::string fileName) : file_(std::move(fileName)) {}

  // The file in the Windows directory of this test's machine root.
  std::filesystem::path path() const { return platform::windowsDirectory() / file_; }

  TempMachineRoot root_;
  const std::string file_;
};

}  // namespace qp::test
