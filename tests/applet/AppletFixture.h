// The settings window's test bed: a fresh machine root with a message store
// made by vexo32setup, the settings loaded as the applet library loads them,
// an application object for the widgets (offscreen), and message boxes
// recorded instead of shown.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "applet/TfAccount.h"
#include "applet/TfQuillpostCPanel.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "platform/MachineRoot.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

// One application object for the whole test program, kept to its end:
// objects the test tools make under it go after it at exit.
inline void application() {
  static int argc = 1;
  static char name[] = "applet_test";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
}

struct RecordedBox {
  std::string text;
  std::string caption;
  unsigned flags = 0;
};

// Opens the account dialog with open (a click that shows it modally) and
// runs act on it once it is up.  A dialog that act leaves open is closed
// without its handlers, so that a test never hangs on it; the result
// tells whether it had stayed open.
struct DialogRun {
  bool shown = false;
  bool leftOpen = false;
};
inline DialogRun withAccountDialog(QWidget* window, const std::function<void(TfAccount&)>& act,
                                   const std::function<void()>& open) {
  DialogRun run;
  QTimer::singleShot(0, window, [&] {
    auto* dialog = window->findChild<TfAccount*>();
    if (!dialog || !dialog->isVisible()) return;
    run.shown = true;
    act(*dialog);
    if (dialog->isVisible()) {
      run.leftOpen = true;
      dialog->QDialog::done(QDialog::Rejected);
    }
  });
  open();
  QApplication::processEvents();  // the timer has run, with or without a dialog
  return run;
}

class AppletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    platform::setMessageBoxPresenter([this](const std::string& text, const std::string& caption,
                                            unsigned flags) {
      boxes_.push_back({text, caption, flags});
      return platform::defaultButton(flags);
    });
  }
  void TearDown() override { platform::setMessageBoxPresenter({}); }

  // A store with one domain and one mailbox; "Data Path" points at it.
  void makeStore(const std::string& domain = "example.org") {
    CommandResult made = runCommand(programPath("vexo32setup").string() + " --data '" +
                                    data_.path().string() + "' --domain " + domain +
                                    " --mailbox \"joe@" + domain + ":secret\" 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  // Loads the settings as the library does when the host loads it.
  void loadSettings() { LoadSettings(SettingsLoad::kReadOnly); }

  std::unique_ptr<TfQuillpostCPanel> openWindow() {
    auto window = std::make_unique<TfQuillpostCPanel>();
    window->show();
    QApplication::processEvents();
    return window;
  }

  template <class W>
  static W* control(QWidget* window, const char* name) {
    W* widget = window->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // The registry file's keys and values, byte for byte.  Its first line is
  // the file's write stamp, new with every write of any value, which the
  // window's presence mark ("Local Panel Up") renews.
  static std::string hiveContent() {
    std::string bytes = readFile(platform::hiveFile(platform::Hive::LocalMachine));
    return bytes.substr(bytes.find('\n') + 1);
  }

  // Every entry under folder by its path below it: kind, size, change time
  // and, for a file, its bytes.  Two equal pictures mean nothing on disk
  // changed between them.
  static std::map<std::string, std::string> treePicture(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> picture;
    std::error_code none;
    for (auto it = fs::recursive_directory_iterator(folder, none); !none && it != fs::recursive_directory_iterator();
         it.increment(none)) {
      const fs::path& path = it->path();
      const bool file = it->is_regular_file(none);
      std::string entry = file ? "file " + std::to_string(fs::file_size(path, none)) : "folder";
      entry += " changed " + std::to_string(fs::last_write_time(path, none).time_since_epoch().count());
      if (file) entry += " " + readFile(path);
      picture[fs::relative(path, folder).string()] = entry;
    }
    return picture;
  }

  // A phone-book entry in the machine root's own peers folder, which
  // dialup.conf names to the dial-up layer.
  static void addPeer(const std::string& name) {
    std::filesystem::path peers = platform::machineRoot() / "ppp" / "peers";
    std::filesystem::create_directories(peers);
    writeFile(platform::machineRoot() / "dialup.conf", "peers=" + peers.string() + "\n");
    writeFile(peers / name, "/dev/ttyS0 115200\n");
  }

  // Answers the next questions with answer instead of the default button.
  void answerQuestions(int answer) {
    platform::setMessageBoxPresenter([this, answer](const std::string& text, const std::string& caption,
                                                    unsigned flags) {
      boxes_.push_back({text, caption, flags});
      return (flags & 0xF) == platform::MB_OK ? platform::IDOK : answer;
    });
  }

  bool boxShown(const std::string& text) const {
    for (const auto& box : boxes_)
      if (box.text.find(text) != std::string::npos) return true;
    return false;
  }

  TempMachineRoot root_;
  TempDir data_;
  std::vector<RecordedBox> boxes_;
};

}  // namespace qp::test
