// The shutdown window.
#include "server/tray/TfShutdown.h"

#include <QApplication>
#include <QScreen>

#include "ui_TfShutdown.h"

namespace qp {

TfShutdown::TfShutdown(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TfShutdown>()) {
  ui_->setupUi(this);
  // A dialog border: no resizing, no help or close buttons beyond the title.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(291, 48);
}

TfShutdown::~TfShutdown() {
  if (!published_.empty()) platform::unpublish(published_);
}

void TfShutdown::ShowCentred() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
  show();
  raise();
  if (published_.empty()) published_ = platform::publishWindow("TfShutdown", windowTitle().toStdString());
  QCoreApplication::processEvents();
}

}  // namespace qp
