// The whole life of the applet library in a host that has no application
// object of its own, as the control-panel host drives it: loaded, asked,
// its window opened (the library makes the application object) and closed
// by the administrator, stopped, exited and unloaded.  Afterwards the
// registry holds what it held before.
#include <dlfcn.h>

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "applet/StoredValue.h"
#include "platform/ControlPanel.h"
#include "platform/Registry.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

using namespace std::chrono_literals;

std::string hiveContent() {
  std::string bytes = test::readFile(platform::hiveFile(platform::Hive::LocalMachine));
  return bytes.substr(bytes.find('\n') + 1);
}

TEST(HostCycleTest, TheWindowOpensClosesAndTheLibraryUnloads) {
  test::TempMachineRoot root;
  test::TempDir data;
  test::CommandResult made = test::runCommand(test::programPath("vexo32setup").string() + " --data '" +
                                              data.path().string() + "' --domain example.org 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  std::string before = hiveContent();

  void* library = ::dlopen((test::buildDir() / "server" / "vexo32cpl.cpl").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto entry = reinterpret_cast<platform::APPLET_PROC>(::dlsym(library, platform::kAppletEntryName));
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry(1, platform::CPL_INIT, 0, 0), 1);
  ASSERT_EQ(entry(1, platform::CPL_GETCOUNT, 0, 0), 1);

  // The administrator closes the window once it is up.
  std::atomic<bool> windowSeen{false};
  std::atomic<bool> done{false};
  std::thread administrator([&] {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);
      if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [&] {
              for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible() || window->windowTitle() != "Quillpost") continue;
                windowSeen = true;
                window->close();
              }
            },
            Qt::QueuedConnection);
      }
    }
  });
  EXPECT_EQ(entry(1, platform::CPL_DBLCLK, 0, 0), 0);
  done = true;
  administrator.join();
  EXPECT_TRUE(windowSeen);
  EXPECT_EQ(entry(1, platform::CPL_STOP, 0, 0), 0);
  EXPECT_EQ(entry(1, platform::CPL_EXIT, 0, 0), 0);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(::dlclose(library), 0);
  EXPECT_EQ(hiveContent(), before);
}

}  // namespace
}  // namespace qp
