// The single-instance guard between real processes: the second start finds
// the mutex taken, asks the first to come forward while the first still
// carries its start-up title, and finds nobody once the title changed or the
// first was killed.
#include "base/SingleInstance.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/WindowDirectory.h"
#include "tests/support/TestEnv.h"

using namespace qp;
using namespace std::chrono_literals;

namespace {

// Re-run as a separate process: the first instance of "vexo32".
TEST(SingleInstanceChild, DISABLED_RunFirstInstance) {
  const char* title = std::getenv("QP_INSTANCE_CHILD");
  if (!title) GTEST_SKIP() << "helper process role";
  InitInstanceGuard("/usr/lib/quillpost/vexo32");
  SetActivateHandler([] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  if (*title) SetApplicationTitle(title);
  std::printf("first=%d\n", IsFirstInstance() ? 1 : 0);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

// The bound only ends a hang: a loaded machine may start the child slowly.
bool waitFor(qp::test::ChildProcess& child, const std::string& text, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseInstanceGuard(); }
  std::unique_ptr<qp::test::ChildProcess> startFirst(const std::string& title) {
    auto child = std::make_unique<qp::test::ChildProcess>(
        qp::test::helperRoleCommand("SingleInstanceChild.DISABLED_RunFirstInstance"),
        std::vector<std::string>{"QP_INSTANCE_CHILD=" + title});
    EXPECT_TRUE(waitFor(*child, "first=1")) << child->output();
    return child;
  }
  qp::test::TempMachineRoot root;
};

TEST_F(SingleInstanceTest, AloneItIsTheFirstInstance) {
  InitInstanceGuard("./vexo32.exe");
  EXPECT_TRUE(IsFirstInstance());
  EXPECT_EQ(InstanceGuardName(), "PREVINST:vexo32");
  EXPECT_EQ(ApplicationTitle(), "vexo32");
  EXPECT_FALSE(ActivatePrevInstance());
}

TEST_F(SingleInstanceTest, SecondStartAsksTheFirstToComeForward) {
  auto first = startFirst("");
  InitInstanceGuard("/opt/vexo32");
  EXPECT_FALSE(IsFirstInstance());
  EXPECT_TRUE(ActivatePrevInstance());
  EXPECT_TRUE(waitFor(*first, "activated")) << first->output();
}

TEST_F(SingleInstanceTest, RenamedFirstInstanceIsNotFoundSoTheSecondSimplyEnds) {
  auto first = startFirst("Tarvel Quillpost");
  InitInstanceGuard("vexo32");
  EXPECT_FALSE(IsFirstInstance());
  EXPECT_FALSE(ActivatePrevInstance());
  // A request sent now reaches the first instance after any that the call
  // above sent: once it is served, it must be the only one.
  auto renamed = platform::findWindow(kApplicationWindowClass, "Tarvel Quillpost");
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(platform::requestActivation(renamed->id));
  ASSERT_TRUE(waitFor(*first, "activated")) << first->output();
  std::string output = first->output();
  EXPECT_EQ(output.find("activated"), output.rfind("activated")) << output;
}

TEST_F(SingleInstanceTest, KilledFirstInstanceLeavesNoGuardBehind) {
  auto first = startFirst("Tarvel Quillpost");
  first->signal(SIGKILL);
  ASSERT_NE(first->wait(30s), -1);
  InitInstanceGuard("vexo32");
  EXPECT_TRUE(IsFirstInstance());
}

}  // namespace
