// File stamps: every kind of change another process can make to a file
// after a settled stamp makes a new stamp differ, a file whose time is not
// yet behind the clock never gives a settled stamp, and a file that cannot
// be looked at makes the stamp unusable.
#include "platform/ChangeStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace qp::platform {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out << text;
}

TChangeStamp stampOf(const std::vector<fs::path>& paths) {
  TChangeStamp stamp;
  for (const fs::path& path : paths) stamp.Add(path.string());
  return stamp;
}

// A stamp of paths taken once the clock has passed their last change.
TChangeStamp settledStampOf(const std::vector<fs::path>& paths) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    TChangeStamp stamp = stampOf(paths);
    if (stamp.Settled() || std::chrono::steady_clock::now() > deadline) return stamp;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& dir)> change;
};

void PrintTo(const ChangeCase& change, std::ostream* out) { *out << change.name; }

class ChangeStampTest : public ::testing::TestWithParam<ChangeCase> {
 protected:
  test::TempDir dir_;
};

TEST_P(ChangeStampTest, ChangeAfterASettledStampIsSeen) {
  const fs::path file = dir_.path() / "TABLE.DBF";
  const fs::path absent = dir_.path() / "TABLE.QJL";
  writeFile(file, "0123456789");
  const std::vector<fs::path> paths{file, absent, dir_.path()};
  const TChangeStamp before = settledStampOf(paths);
  ASSERT_TRUE(before.Settled()) << "the clock never passed the files' times";
  EXPECT_TRUE(before.SameFiles(stampOf(paths))) << "nothing changed yet";
  GetParam().change(file, dir_.path());
  EXPECT_FALSE(before.SameFiles(stampOf(paths)));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeStampTest,
    ::testing::Values(
        ChangeCase{"Appended", [](const fs::path& f, const fs::path&) { writeFile(f, "x", std::ios::app); }},
        ChangeCase{"RewrittenInPlaceSameSize",
                   [](const fs::path& f, const fs::path&) {
                     std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
                     out.seekp(3);
                     out << "X";
                   }},
        ChangeCase{"Truncated", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 4); }},
        ChangeCase{"Removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }},
        ChangeCase{"MissingFileCreated",
                   [](const fs::path&, const fs::path& d) { writeFile(d / "TABLE.QJL", ""); }},
        ChangeCase{"ReplacedByRename",
                   [](const fs::path& f, const fs::path& d) {
                     writeFile(d / "new", "0123456789");
                     fs::rename(d / "new", f);
                   }},
        ChangeCase{"ModeChanged",
                   [](const fs::path& f, const fs::path&) {
                     fs::permissions(f, fs::perms::owner_read, fs::perm_options::replace);
                   }},
        ChangeCase{"FileAddedToTheFolder",
                   [](const fs::path&, const fs::path& d) { writeFile(d / "12345", "message"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeStamp, FileTimeAheadOfTheClockIsNeverSettled) {
  test::TempDir dir;
  const fs::path file = dir.path() / "TABLE.DBF";
  writeFile(file, "data");
  // A change stamped later than the stamp began (a fine-grained time, or
  // a clock set back) cannot be told from a change still to come.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  TChangeStamp stamp;
  stamp.Add(file.string());
  EXPECT_TRUE(stamp.usable());
  EXPECT_FALSE(stamp.Settled());
}

TEST(ChangeStamp, FileThatCannotBeLookedAtMakesTheStampUnusable) {
  test::TempDir dir;
  const fs::path loop = dir.path() / "loop";
  fs::create_symlink(loop, loop);
  TChangeStamp stamp;
  stamp.Add((dir.path() / "absent").string());
  EXPECT_TRUE(stamp.usable()) << "an absent file is a state of its own";
  stamp.Add(loop.string());
  EXPECT_FALSE(stamp.usable());
  EXPECT_NE(stamp.error().find(loop.string()), std::string::npos) << stamp.error();
  EXPECT_FALSE(stamp.Settled());
  EXPECT_FALSE(stamp.SameFiles(stamp)) << "an unusable stamp vouches for nothing";
}

}  // namespace
}  // namespace qp::platform
