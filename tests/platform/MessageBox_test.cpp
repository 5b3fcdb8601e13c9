// Message boxes: standard error without a presenter or in no-UI mode, the
// presenter otherwise.
#include "platform/MessageBox.h"

#include <gtest/gtest.h>

using namespace qp::platform;

namespace {

// The presenter and the no-UI mode are process-wide settings, so TearDown resets both to keep one
// test's state out of the next.
class MessageBoxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setMessageBoxPresenter({});
    setNoUiMode(false);
  }
};

TEST_F(MessageBoxTest, WithoutPresenterTheMessageIsOneLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  int result = messageBox("Please reinstall Quillpost your registry entries\r\nare not set properly.", "Error",
                          MB_ABORT | MB_ICONERROR);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, IDABORT);
  // The CR LF in the text becomes a single space, so the message fits on one line formatted as
  // "caption: text".
  EXPECT_EQ(err, "Error: Please reinstall Quillpost your registry entries are not set properly.\n");
}

TEST_F(MessageBoxTest, PresenterShowsUnlessNoUiMode) {
  std::string shown;
  setMessageBoxPresenter([&](const std::string& text, const std::string& caption, unsigned flags) {
    shown = caption + "|" + text;
    return IDNO;
  });
  EXPECT_EQ(messageBox("Delete?", "Quillpost", MB_YESNO), IDNO);
  EXPECT_EQ(shown, "Quillpost|Delete?");

  shown.clear();
  setNoUiMode(true);
  ::testing::internal::CaptureStderr();
  // In no-UI mode the presenter is skipped, and the default button of MB_YESNO (IDYES) is returned
  // rather than the presenter's IDNO.
  EXPECT_EQ(messageBox("Delete?", "Quillpost", MB_YESNO), IDYES);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillpost: Delete?\n");
  EXPECT_TRUE(shown.empty());
}

TEST(MessageBoxDefaults, DefaultButtonPerButtonSet) {
  struct {
    unsigned flags;
    int expected;
  } cases[] = {{MB_OK, IDOK},           {MB_OKCANCEL, IDOK},   {MB_ABORTRETRYIGNORE, IDABORT},
               {MB_YESNO | MB_ICONQUESTION, IDYES}, {MB_RETRYCANCEL, IDRETRY}, {MB_ABORT, IDABORT}};
  // Each button set maps to its first button, and MB_ABORT alone maps to IDABORT.
  for (const auto& c : cases) EXPECT_EQ(defaultButton(c.flags), c.expected) << c.flags;
}

}  // namespace
