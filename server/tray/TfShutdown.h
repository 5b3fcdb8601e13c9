// TfShutdown: the small window the tray program shows while it stops its
// servers ("Quillpost shutdown please wait...").  A form without code of
// its own beyond being centred on the screen when shown.
#pragma once

#include <QDialog>
#include <memory>

#include "platform/WindowDirectory.h"

namespace Ui {
class TfShutdown;
}

namespace qp {

inline constexpr const char* kShutdownCaption = "Quillpost shutdown please wait...";
inline constexpr const char* kShutdownText = "Please wait, Quillpost is shutting down...";

class TfShutdown : public QDialog {
  Q_OBJECT

 public:
  explicit TfShutdown(QWidget* parent = nullptr);
  ~TfShutdown() override;

  // Shows the window centred on the screen and lets it draw.
  void ShowCentred();

 private:
  std::unique_ptr<Ui::TfShutdown> ui_;
  platform::WindowId published_;
};

}  // namespace qp
