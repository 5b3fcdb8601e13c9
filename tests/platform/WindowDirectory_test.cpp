// The window directory: publishing, finding by class and caption, stale
// entries of dead processes, and requests delivered to another process.
#include "platform/WindowDirectory.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/MachineRoot.h"
#include "tests/support/TestEnv.h"

using namespace qp::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Re-run as a separate process: publishes a window "TChild"/<caption>,
// prints "ready <id>", then prints every request it receives.
TEST(WindowDirectoryChild, DISABLED_PublishAndServe) {
  // Absent in normal runs, so the test skips; the DISABLED_ prefix keeps it out of normal runs,
  // and the parent runs it by name through helperRoleCommand.
  const char* caption = std::getenv("QP_WINDOW_CHILD");
  if (!caption) GTEST_SKIP() << "helper process role";
  WindowId id = publishWindow("TChild", caption, [](const WindowId& id, const std::string& request) {
    // Flushed so the parent sees each line in child.output() while this process keeps running.
    std::printf("request %s %s\n", id.c_str(), request.c_str());
    std::fflush(stdout);
  });
  std::printf("ready %s\n", id.c_str());
  std::fflush(stdout);
  // Never ends by itself; the parent kills it with SIGKILL.
  for (;;) std::this_thread::sleep_for(1s);
}

// The bound only ends a hang: a loaded machine may start the child slowly.
bool waitFor(qp::test::ChildProcess& child, const std::string& text) {
  // Polls the child's collected output every 20 ms.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class WindowDirectoryTest : public ::testing::Test {
 protected:
  qp::test::TempMachineRoot root;
};

TEST_F(WindowDirectoryTest, FindsByClassAndCaption) {
  WindowId app = publishWindow("TApplication", "vexo32");
  WindowId tray = publishWindow("TfInvisible", "Quillpost");
  ASSERT_FALSE(app.empty());
  ASSERT_FALSE(tray.empty());

  struct Case {
    std::string cls, caption;
    WindowId expected;
  } cases[] = {
      {"TApplication", "", app}, {"", "Quillpost", tray},        {"TfInvisible", "Quillpost", tray},
      {"", "", app},             {"TfInvisible", "vexo32", ""}, {"tfinvisible", "", ""},
  };
  for (const auto& c : cases) {
    auto found = findWindow(c.cls, c.caption);
    // No match gives an empty WindowId, so it compares with an expected "".
    EXPECT_EQ(found ? found->id : WindowId(), c.expected) << c.cls << "/" << c.caption;
  }
  EXPECT_EQ(findWindows("", "").size(), 2u);

  // After renaming, the old caption no longer finds the window.
  ASSERT_TRUE(updateCaption(app, "Tarvel Quillpost"));
  EXPECT_FALSE(findWindow("TApplication", "vexo32"));
  auto renamed = findWindow("TApplication", "Tarvel Quillpost");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->pid, ::getpid());

  unpublish(tray);
  EXPECT_FALSE(findWindow("TfInvisible", ""));
  unpublish(app);
}

TEST_F(WindowDirectoryTest, RequestsReachTheOwner) {
  std::mutex m;
  std::condition_variable cv;
  std::string received;
  // The callback runs while the test thread blocks in cv.wait_for, so received is shared under m.
  WindowId id = publishWindow("TApplication", "x", [&](const WindowId& from, const std::string& request) {
    std::lock_guard<std::mutex> lock(m);
    received = from + " " + request;
    cv.notify_all();
  });
  ASSERT_TRUE(requestActivation(id));
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !received.empty(); }));
  EXPECT_EQ(received, id + " ACTIVATE");
  lock.unlock();
  unpublish(id);
  // Once unpublished, the id no longer takes requests.
  EXPECT_FALSE(requestActivation(id));
}

TEST_F(WindowDirectoryTest, OtherProcessIsFoundAndActivatedUntilItDies) {
  qp::test::ChildProcess child(qp::test::helperRoleCommand("WindowDirectoryChild.DISABLED_PublishAndServe"),
                               {"QP_WINDOW_CHILD=Tarvel Quillpost"});
  ASSERT_TRUE(waitFor(child, "ready ")) << child.output();

  auto found = findWindow("TChild", "Tarvel Quillpost");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, child.pid());
  ASSERT_TRUE(requestActivation(found->id));
  EXPECT_TRUE(waitFor(child, "request " + found->id + " ACTIVATE")) << child.output();

  child.signal(SIGKILL);
  ASSERT_NE(child.wait(30s), -1);
  // The killed child never unpublished; lookup drops its stale entry and deletes its .win file.
  EXPECT_FALSE(findWindow("TChild", ""));
  EXPECT_FALSE(fs::exists(machineSubdir("windows-layer") / (found->id + ".win")));
  EXPECT_FALSE(requestActivation(found->id));
}

TEST_F(WindowDirectoryTest, EntryOfAReusedPidIsNotFound) {
  WindowId id = publishWindow("TApplication", "stale");
  fs::path file = machineSubdir("windows-layer") / (id + ".win");
  // Same pid, another start time: the pid now belongs to another program.
  std::string text = qp::test::readFile(file);
  size_t firstLine = text.find('\n');
  size_t secondLine = text.find('\n', firstLine + 1);
  // Replaces the second line with "1": for "a\nb\nc", firstLine is 1, secondLine is 3, so
  // replace(2, 1, "1") gives "a\n1\nc".
  text.replace(firstLine + 1, secondLine - firstLine - 1, "1");
  qp::test::writeFile(file, text);
  EXPECT_FALSE(findWindow("TApplication", "stale"));
  // The mismatched entry is not only skipped but its file removed.
  EXPECT_FALSE(fs::exists(file));
  unpublish(id);
}

TEST_F(WindowDirectoryTest, CaptionsKeepEveryByteAndOldEntriesStillRead) {
  const std::string captions[] = {"two\nlines\r\n", "tab\there", "100% %25 \\share"};
  for (const auto& caption : captions) {
    WindowId id = publishWindow("TApplication", caption);
    auto found = findWindow("TApplication", caption);
    ASSERT_TRUE(found) << caption;
    EXPECT_EQ(found->caption, caption);
    unpublish(id);
  }
  // An entry as written before tabs were escaped: "%", LF and CR only.
  WindowId id = publishWindow("TApplication", "placeholder");
  fs::path file = machineSubdir("windows-layer") / (id + ".win");
  std::string text = qp::test::readFile(file);
  // 11 is the length of "placeholder"; in the old form "%25" decodes to "%", "%0A" to LF, and the
  // raw tab stays.
  text.replace(text.find("placeholder"), 11, "50%25 off%0Anext\tday");
  qp::test::writeFile(file, text);
  auto found = findWindow("TApplication", "50% off\nnext\tday");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, id);
  unpublish(id);
}

TEST(ProcessAlive, DeadAndLiveProcesses) {
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_FALSE(processAlive(0));
  pid_t pid = ::fork();
  // The child exits at once; waitpid reaps it, so its pid no longer names a live process.
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(processAlive(pid));
}

}  // namespace
