// The Qt presenter: the flags' buttons are offered, the pressed one comes
// back as its Windows result, also when the call comes from another thread.
#include "platform/gui/QtMessageBox.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <thread>

#include "platform/MessageBox.h"
#include "tests/support/TestEnv.h"

using namespace qp::platform;

namespace {

// Creates one process-wide QApplication on the first call and returns it afterwards. argc and argv
// are static because QApplication keeps referring to them for its whole lifetime. setenv with
// overwrite 0 keeps a platform already chosen in the environment.
QApplication& app() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // never a real display in tests
  static int argc = 1;
  static char name[] = "qt_message_box_test";
  static char* argv[] = {name, nullptr};
  static QApplication application(argc, argv);
  return application;
}

// Presses the button with the given text on the next box that shows up and
// remembers the box's text and buttons.
struct Presser {
  // Text of the button to click, compared after '&' mnemonic markers are removed.
  QString press;
  QString seenText;
  QString seenTitle;
  QStringList seenButtons;
  // The timer fires from the GUI event loop, so polling starts 50 ms later while the box waits for
  // a press.
  void arm() {
    QTimer::singleShot(50, [this] { poll(); });
  }
  // Retries every 20 ms until a modal message box is active. It then records the box's text, title
  // and button labels and clicks the button whose label matches press. If no label matches,
  // nothing is clicked.
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      QTimer::singleShot(20, [this] { poll(); });
      return;
    }
    seenText = box->text();
    seenTitle = box->windowTitle();
    for (auto* b : box->buttons()) seenButtons << b->text().remove('&');
    for (auto* b : box->buttons())
      if (b->text().remove('&') == press) b->click();
  }
};

TEST(QtMessageBox, PressedButtonComesBackAsItsResult) {
  app();
  installQtMessageBoxPresenter();
  // buttons is how many buttons each flag set must offer; for example MB_ABORTRETRYIGNORE gives
  // three. press names one of them, and its result must come back.
  struct {
    unsigned flags;
    const char* press;
    int expected;
    int buttons;
  } cases[] = {{MB_ABORT | MB_ICONERROR, "Abort", IDABORT, 1},
               {MB_YESNO | MB_ICONQUESTION, "No", IDNO, 2},
               {MB_OKCANCEL, "Cancel", IDCANCEL, 2},
               {MB_ABORTRETRYIGNORE, "Retry", IDRETRY, 3}};
  for (const auto& c : cases) {
    // A fresh Presser for each case keeps seenButtons from piling up across cases.
    Presser presser{c.press, {}, {}, {}};
    presser.arm();
    EXPECT_EQ(messageBox("Please reinstall Quillpost", "Error", c.flags), c.expected) << c.press;
    EXPECT_EQ(presser.seenText, "Please reinstall Quillpost");
    EXPECT_EQ(presser.seenTitle, "Error");
    EXPECT_EQ(presser.seenButtons.size(), c.buttons);
  }
  // Clears the presenter so later tests do not use the Qt one.
  setMessageBoxPresenter({});
}

TEST(QtMessageBox, CallFromAnotherThreadIsShownByTheGuiThread) {
  app();
  installQtMessageBoxPresenter();
  Presser presser{"Yes", {}, {}, {}};
  presser.arm();
  int result = 0;
  // The worker calls messageBox while the main thread runs exec. Once the call returns, the worker
  // queues quit onto the application so exec returns and the thread can be joined.
  std::thread worker([&] {
    result = messageBox("Shut down?", "Quillpost", MB_YESNO);
    QMetaObject::invokeMethod(&app(), [] { QApplication::quit(); }, Qt::QueuedConnection);
  });
  app().exec();
  worker.join();
  EXPECT_EQ(result, IDYES);
  EXPECT_EQ(presser.seenText, "Shut down?");
  setMessageBoxPresenter({});
}

TEST(QtMessageBox, NoUiModeNeverShowsAWindow) {
  app();
  installQtMessageBoxPresenter();
  // In no-UI mode the call writes the title and text to stderr and returns the result of the only
  // button, with no box shown, so no Presser is armed.
  setNoUiMode(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(messageBox("service text", "Quillpost", MB_ABORT), IDABORT);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillpost: service text\n");
  setNoUiMode(false);
  setMessageBoxPresenter({});
}

}  // namespace
