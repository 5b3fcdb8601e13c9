// TFolderWatch: what counts as a change of a folder, and a folder that
// cannot be watched always reading as changed.
#include "base/FolderWatch.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// With contents false, only entries made, removed or renamed count as changes; with true, changes
// to a file's contents and mode count too.
struct ChangeCase {
  const char* title;
  bool contents;  // the watch counts content changes
  std::function<void(const fs::path&)> change;
  bool changed;
};

class FolderWatchTest : public testing::TestWithParam<ChangeCase> {};

// The first Changed is always true, since there is no earlier state to compare; after that, each
// change is reported by exactly one call.
TEST_P(FolderWatchTest, TellsWhatHappenedSinceItWasLastAsked) {
  test::TempDir dir;
  test::writeFile(dir.path() / "a.log", "first\n");
  TFolderWatch watch(dir.path(), GetParam().contents);
  EXPECT_TRUE(watch.Changed()) << "the first question knows nothing of before";
  EXPECT_FALSE(watch.Changed()) << "nothing happened";
  GetParam().change(dir.path());
  EXPECT_EQ(watch.Changed(), GetParam().changed);
  EXPECT_FALSE(watch.Changed()) << "a change is told once";
}

// Appends in place, so the folder's entries stay the same and only a watch that counts contents
// should notice.
void Append(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs("more\n", f);
  std::fclose(f);
}

// Lets gtest print a case by its title instead of its raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.title; }

// The final lambda names each instance after its title, so a title must be a valid test name, with
// no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderWatchTest,
    testing::Values(
        ChangeCase{"Nothing", false, [](const fs::path&) {}, false},
        ChangeCase{"ReadOnly", true, [](const fs::path& d) { test::readFile(d / "a.log"); }, false},
        ChangeCase{"FileMade", false, [](const fs::path& d) { test::writeFile(d / "b.log", "x"); }, true},
        ChangeCase{"FileDeleted", false, [](const fs::path& d) { fs::remove(d / "a.log"); }, true},
        ChangeCase{"FileRenamedAway", false, [](const fs::path& d) { fs::rename(d / "a.log", d / "a.old"); }, true},
        ChangeCase{"FileReplaced", false,
                   [](const fs::path& d) {
                     test::writeFile(d / "a.new", "x");
                     fs::rename(d / "a.new", d / "a.log");
                   },
                   true},
        ChangeCase{"AppendNotCountedForNames", false, [](const fs::path& d) { Append(d / "a.log"); }, false},
        ChangeCase{"AppendCountedForContents", true, [](const fs::path& d) { Append(d / "a.log"); }, true},
        ChangeCase{"ModeCountedForContents", true,
                   [](const fs::path& d) { fs::permissions(d / "a.log", fs::perms::owner_read); }, true}),
    [](const auto& info) { return info.param.title; });

// A folder that is missing, or goes, reads as changed until it can be
// watched again.
TEST(FolderWatchGoneTest, AMissingOrRemovedFolderReadsAsChanged) {
  // While the path cannot be watched, whether it is missing or is a file, every Changed returns
  // true and Watching is false; once a folder exists again, it reports true once and then false.
  test::TempDir dir;
  const fs::path folder = dir.path() / "logs";
  TFolderWatch watch(folder, false);
  EXPECT_TRUE(watch.Changed());
  EXPECT_TRUE(watch.Changed()) << "still missing";
  EXPECT_FALSE(watch.Watching());
  fs::create_directory(folder);
  EXPECT_TRUE(watch.Changed()) << "watched from now on";
  EXPECT_FALSE(watch.Changed());
  fs::remove(folder);
  EXPECT_TRUE(watch.Changed()) << "removed";
  test::writeFile(folder, "a file where the folder was");
  EXPECT_TRUE(watch.Changed()) << "not a folder";
  EXPECT_FALSE(watch.Watching());
  fs::remove(folder);
  fs::create_directory(folder);
  EXPECT_TRUE(watch.Changed()) << "made again";
  EXPECT_FALSE(watch.Changed());
}

// Folders watched together are told apart: a change in one is not a
// change of the other, and one that goes leaves the other watched.
TEST(FolderWatchTogetherTest, EachFolderIsToldItsOwnChanges) {
  test::TempDir dir;
  const fs::path names = dir.path() / "names";
  const fs::path contents = dir.path() / "contents";
  fs::create_directory(names);
  fs::create_directory(contents);
  test::writeFile(contents / "setting", "1");
  // Takes a list of {folder, counts contents} pairs, indexed 0 and 1. Look checks every folder;
  // Take(i) returns folder i's flag and clears it, which is why both are true after the first
  // Look.
  TFolderWatch watch({{names, false}, {contents, true}});
  watch.Look();
  EXPECT_TRUE(watch.Take(0));
  EXPECT_TRUE(watch.Take(1));
  struct Step {
    const char* title;
    std::function<void()> change;
    bool names;
    bool contents;
  } steps[] = {
      {"nothing", [] {}, false, false},
      {"a setting written", [&] { Append(contents / "setting"); }, false, true},
      {"a log made", [&] { test::writeFile(names / "a.log", "x"); }, true, false},
      {"a log appended", [&] { Append(names / "a.log"); }, false, false},
      {"both", [&] { Append(contents / "setting"); fs::remove(names / "a.log"); }, true, true},
      {"the names folder removed", [&] { fs::remove(names); }, true, false},
      {"a setting written while the other is missing", [&] { Append(contents / "setting"); }, true, true},
      {"the names folder made again", [&] { fs::create_directory(names); }, true, false},
      {"nothing again", [] {}, false, false},
  };
  for (const Step& step : steps) {
    step.change();
    watch.Look();
    EXPECT_EQ(watch.Take(0), step.names) << step.title;
    EXPECT_EQ(watch.Take(1), step.contents) << step.title;
    EXPECT_TRUE(watch.Watching(1)) << step.title;
  }
  // Take after Take, with no Look in between, returns false.
  EXPECT_FALSE(watch.Take(1)) << "told once";
}

}  // namespace
}  // namespace qp
