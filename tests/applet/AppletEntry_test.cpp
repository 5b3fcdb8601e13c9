// The applet library through its exported entry and through the real
// control-panel host: the messages and their results, the record of
// CPL_NEWINQUIRE, applet numbers out of range, the host's list and the
// window opened by "control vexo32cpl.cpl".  Also the service routines'
// answers that need no service.
#include <dlfcn.h>
#include <signal.h>

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
#include <thread>

#include "applet/Applet.h"
#include "applet/ServiceControl.h"
#include "applet/StoredValue.h"
#include "base/RegistryAccess.h"
#include "platform/AsciiText.h"
#include "platform/MachineRoot.h"
#include "platform/Registry.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

using namespace std::chrono_literals;
using platform::NEWCPLINFO;

std::filesystem::path appletLibrary() { return test::buildDir() / "server" / "vexo32cpl.cpl"; }

// The applet library loaded into this process.
class LoadedApplet {
 public:
  LoadedApplet() {
    handle_ = ::dlopen(appletLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) entry_ = reinterpret_cast<platform::APPLET_PROC>(::dlsym(handle_, "CPlApplet"));
  }
  ~LoadedApplet() {
    if (handle_) ::dlclose(handle_);
  }
  bool ok() const { return entry_ != nullptr; }
  platform::LRESULT send(platform::UINT message, platform::LPARAM param1 = 0, platform::LPARAM param2 = 0) {
    return entry_(7, message, param1, param2);
  }

 private:
  void* handle_ = nullptr;
  platform::APPLET_PROC entry_ = nullptr;
};

class AppletEntryTest : public test::AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    makeStore();
  }
  // Loads the library as the host does and runs its window; a window that
  // opens is closed at once, so that the test ends.
  void openAndCloseTheApplet() {
    LibraryMain();
    ASSERT_EQ(AppletCount(), 1);
    QTimer::singleShot(0, [] {
      if (QWidget* window = QApplication::activeModalWidget()) window->close();
    });
    RunApplet(*AppletAt(0));
    FreeApplets();
  }
};

TEST_F(AppletEntryTest, TheEntryAnswersEveryMessage) {
  LoadedApplet applet;
  ASSERT_TRUE(applet.ok()) << ::dlerror();
  EXPECT_EQ(applet.send(platform::CPL_INIT), 1);
  EXPECT_EQ(applet.send(platform::CPL_GETCOUNT), 1);
  EXPECT_EQ(applet.send(platform::CPL_INQUIRE, 0), 0);
  EXPECT_EQ(applet.send(platform::CPL_SELECT, 0), 0);
  EXPECT_EQ(applet.send(99), 0);

  NEWCPLINFO info;
  std::memset(&info, 0x5a, sizeof info);
  EXPECT_EQ(applet.send(platform::CPL_NEWINQUIRE, 0, reinterpret_cast<platform::LPARAM>(&info)), 0);
  EXPECT_EQ(info.dwSize, 244u);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(info.dwHelpContext, 0u);
  EXPECT_EQ(info.lData, 0);
  EXPECT_STREQ(info.szName, "Quillpost");
  EXPECT_STREQ(info.szInfo, "Quillpost Settings");
  EXPECT_STREQ(info.szHelpFile, "");

  // Applet numbers out of range are refused: the record stays untouched
  // and a double click opens nothing.
  for (platform::LPARAM index : {1L, -1L, 1000L}) {
    NEWCPLINFO untouched;
    std::memset(&untouched, 0x5a, sizeof untouched);
    NEWCPLINFO record = untouched;
    EXPECT_EQ(applet.send(platform::CPL_NEWINQUIRE, index, reinterpret_cast<platform::LPARAM>(&record)), 0);
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0) << index;
    EXPECT_EQ(applet.send(platform::CPL_DBLCLK, index), 0);
  }
  EXPECT_EQ(applet.send(platform::CPL_STOP, 0), 0);
  EXPECT_EQ(applet.send(platform::CPL_EXIT), 0);
  EXPECT_EQ(applet.send(platform::CPL_GETCOUNT), 0);
}

TEST_F(AppletEntryTest, NamesLongerThanTheirBuffersAreCutWithTheirEnd) {
  TApplet applet([](QWidget*) { return std::unique_ptr<QDialog>(); }, std::string(40, 'n'),
                 std::string(70, 'i'), "WORLD");
  NEWCPLINFO info;
  std::memset(&info, 0x5a, sizeof info);
  FillNewCplInfo(applet, info);
  EXPECT_EQ(std::string(info.szName), std::string(31, 'n'));
  EXPECT_EQ(std::string(info.szInfo), std::string(63, 'i'));
  EXPECT_EQ(info.dwSize, sizeof info);
}

TEST_F(AppletEntryTest, TheHostListsTheAppletsBesideIt) {
  test::CommandResult listed = test::runCommand(test::programPath("control").string() + " --list 2>&1");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("vexo32cpl.cpl: Quillpost / Quillpost Settings\n"), std::string::npos)
      << listed.output;
  EXPECT_EQ(test::programPath("control").parent_path(), test::programPath("vexo32").parent_path());
}

TEST_F(AppletEntryTest, TheHostRefusesALibraryThatIsNone) {
  test::CommandResult missing =
      test::runCommand(test::programPath("control").string() + " nothing-here.cpl 2>&1");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("nothing-here.cpl: no such applet library"), std::string::npos)
      << missing.output;
}

TEST_F(AppletEntryTest, TheHostOpensTheSettingsWindow) {
  ASSERT_EQ(ReadStoredValue("Local Panel Up").state, StoredValue::State::Absent);
  test::ChildProcess host({test::programPath("control").string(), "vexo32cpl.cpl"},
                          {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"});
  // The window marks its presence in the settings while it exists.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!ReadStoredValue("Local Panel Up").isNumber() && std::chrono::steady_clock::now() < until &&
         host.running())
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadStoredValue("Local Panel Up").number, 1u) << host.output();
  // Modal: the host waits for the window.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(host.running()) << host.output();
  host.signal(SIGKILL);
  host.wait(30s);
}

// Opened on a machine root that has settings but no store (an
// administrator switched a log on first, or the store's folder is gone),
// the applet writes nothing: no setting, no mark of its own, no modem
// database, no folder.  Every file and folder of the root is as it was.
TEST_F(AppletEntryTest, OnARootWithoutAStoreOpeningAndClosingChangesNothing) {
  struct Case {
    const char* name;
    const char* folder;
    std::function<void(const std::filesystem::path& root)> prepare;
  };
  const Case cases[] = {
      {"a log switch only", "log-switch-only", [](const std::filesystem::path&) { RegWriteInteger("Server", "SMTP Log to file", 1); }},
      {"the installer's settings, the store removed", "store-removed",
       [](const std::filesystem::path& root) {
         const std::filesystem::path store = root / "store";
         test::CommandResult made = test::runCommand(test::programPath("vexo32setup").string() + " --data '" +
                                                     store.string() + "' --domain example.org 2>&1");
         ASSERT_EQ(made.status, 0) << made.output;
         std::filesystem::remove_all(store);
       }},
  };
  const std::string saved = std::getenv("QUILLPOST_ROOT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = data_.path() / c.folder;
    ::setenv("QUILLPOST_ROOT", root.c_str(), 1);
    c.prepare(root);
    const auto before = treePicture(root);
    openAndCloseTheApplet();
    const auto after = treePicture(root);
    ::setenv("QUILLPOST_ROOT", saved.c_str(), 1);
    for (const auto& [path, entry] : after) {
      auto was = before.find(path);
      if (was == before.end()) ADD_FAILURE() << path << " was made: " << entry.substr(0, 80);
      else if (was->second != entry) ADD_FAILURE() << path << " changed";
    }
    for (const auto& [path, entry] : before)
      if (!after.count(path)) ADD_FAILURE() << path << " is gone";
  }
}

// Opened on a machine root that was never set up, the applet says so and
// leaves no trace: no window, no registry, no folders.
TEST_F(AppletEntryTest, WithoutSettingsNothingIsOpenedOrWritten) {
  const std::filesystem::path never = data_.path() / "never-set-up";
  const std::string saved = std::getenv("QUILLPOST_ROOT");
  ::setenv("QUILLPOST_ROOT", never.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(openAndCloseTheApplet());
  ::setenv("QUILLPOST_ROOT", saved.c_str(), 1);
  EXPECT_TRUE(boxShown(kReinstallMessage));
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(never));
}

TEST(ServiceRoutinesTest, StateTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "STOPPED"}, {2, "START/PENDING"}, {3, "STOP/PENDING"}, {4, "RUNNING"},
      {5, "CONTINUE/PENDING"}, {6, "PAUSE/PENDING"}, {7, "PAUSED"}, {9, "UNKNOWN"},
      {0, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& [state, text] : cases) EXPECT_EQ(ServiceStateText(state), text) << state;
}

TEST(ServiceRoutinesTest, AServiceThatCannotBeReachedHasStateMinusOne) {
  test::TempMachineRoot root;
  EXPECT_EQ(ServiceGetState("", "No Such Service"), -1);
  EXPECT_EQ(ServiceGetState("another-machine.example", kServerServiceName), -1);
  EXPECT_FALSE(ServiceStartAndWait("", "No Such Service"));
  EXPECT_FALSE(ServiceStopAndWait("", "No Such Service"));
  EXPECT_TRUE(IsWindowsNT());
  EXPECT_FALSE(GetLocalComputerName().empty());
  EXPECT_EQ(IntMax(3, 7), 7);
}

}  // namespace
}  // namespace qp
