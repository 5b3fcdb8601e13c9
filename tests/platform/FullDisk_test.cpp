// The full-disk switch: the call at which the disk fills fails whatever it
// is; after it only what needs room fails (a write past a file's end, a
// growing ftruncate beyond the room cut files gave back, a new name),
// while writes over a file's own bytes and syncs go on; disarmed, every
// call works again.  A server started with QUILLPOST_FULL_DISK_AT fills
// its disk the same way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/FullDisk.h"
#include "platform/UniqueFd.h"
#include "tests/support/FullDiskSteps.h"
#include "tests/support/TestEnv.h"

namespace qp::platform {
namespace {

// The outcome of each call of one run over a file of 8 bytes: 0, or the
// errno of a failure.
std::vector<int> runCalls(const std::string& folder) {
  const std::string path = folder + "/f";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_EQ(::pwrite(fd.get(), "12345678", 8, 0), 8);
  std::vector<int> errors;
  const auto note = [&](long result) { errors.push_back(result < 0 ? errno : 0); };
  note(DiskPwrite(fd.get(), "abcd", 4, 2));              // 1: over its own bytes
  note(DiskFsync(fd.get()));                             // 2
  note(DiskPwrite(fd.get(), "x", 1, 8));                 // 3: past the end
  note(DiskFtruncate(fd.get(), 4));                      // a cut: not counted, its room given back
  note(DiskPwrite(fd.get(), "wxyz", 4, 4));              // 4: within that room
  note(DiskPwrite(fd.get(), "!", 1, 8));                 // 5: past it
  note(DiskRename(path.c_str(), (path + "2").c_str()));  // 6: a new name
  return errors;
}

TEST(FullDisk, TheFillingCallFailsAndAfterItOnlyWhatNeedsRoom) {
  const test::TempDir folder;
  constexpr int E = ENOSPC;
  const struct {
    long from;
    std::vector<int> errors;
  } cases[] = {
      {1, {E, 0, E, 0, 0, E, E}},
      {2, {0, E, E, 0, 0, E, E}},
      {3, {0, 0, E, 0, 0, E, E}},
      // The room given back before the disk filled is no room after.
      {4, {0, 0, 0, 0, E, E, E}},
      {6, {0, 0, 0, 0, 0, 0, E}},
      {7, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("full from call " + std::to_string(c.from));
    const test::FullDiskFrom full(c.from);
    EXPECT_EQ(runCalls(folder.path().string()), c.errors);
    EXPECT_EQ(full.calls(), 6);
  }
  // Disarmed, nothing fails and nothing is counted.
  EXPECT_EQ(runCalls(folder.path().string()), std::vector<int>(7, 0));
  EXPECT_EQ(FullDiskCalls(), 6);
}

// A process started with the variable fills its disk at that call and
// says so on its standard error.
TEST(FullDisk, TheVariableFillsTheDiskOfAProcess) {
  const test::TempMachineRoot root;
  const test::TempDir folder;
  test::ChildProcess child(test::helperRoleCommand("FullDiskWorker.DISABLED_RunCalls"),
                           {"QUILLPOST_FULL_DISK_AT=3", "QP_FULL_DISK_FOLDER=" + folder.path().string()});
  const int status = child.wait(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output();
  EXPECT_NE(child.output().find("QUILLPOST_FULL_DISK_AT: the disk is full from call 3\n"), std::string::npos)
      << child.output();
}

TEST(FullDiskWorker, DISABLED_RunCalls) {
  const char* folder = std::getenv("QP_FULL_DISK_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "runs only as the second process";
  EXPECT_EQ(runCalls(folder), (std::vector<int>{0, 0, ENOSPC, 0, 0, ENOSPC, ENOSPC}));
}

}  // namespace
}  // namespace qp::platform
