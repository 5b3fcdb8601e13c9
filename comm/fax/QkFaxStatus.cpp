// The fax status display and its form (see QkFaxStatus.h).
#include "comm/fax/QkFaxStatus.h"

#include <QGuiApplication>
#include <QScreen>

#include "comm/fax/QkFax.h"

namespace qp::comm {

// --- TQkFaxStatusForm ----------------------------------------------------------------

TQkFaxStatusForm::TQkFaxStatusForm(QWidget* parent) : QFrame(parent, Qt::Window) {
  // Applies the default raised-panel frame style, which ctl3D_ alone does not set.
  SetCtl3D(true);
}

void TQkFaxStatusForm::SetPosition(TPosition value) {
  position_ = value;
  // A hidden form is placed later by showEvent.
  if (isVisible()) Place();
}

void TQkFaxStatusForm::SetCtl3D(bool value) {
  ctl3D_ = value;
  setFrameStyle(value ? (QFrame::Panel | QFrame::Raised) : (QFrame::Box | QFrame::Plain));
}

void TQkFaxStatusForm::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // Placing again at each show re-centres a screen-centre form every time it appears.
  Place();
}

void TQkFaxStatusForm::Place() {
  if (position_ != TPosition::poScreenCenter) return;
  // Falls back to the primary screen; with no screen at all the form stays put.
  QScreen* where = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (where == nullptr) return;
  // The frame geometry includes the window frame, so its top-left is what move() takes.
  QRect frame = frameGeometry();
  frame.moveCenter(where->availableGeometry().center());
  move(frame.topLeft());
}

// --- TQkAbstractFaxStatus -------------------------------------------------------------

TQkAbstractFaxStatus::~TQkAbstractFaxStatus() {
  if (fax_ != nullptr) fax_->SetStatusDisplay(nullptr);
}

void TQkAbstractFaxStatus::OpenDisplayForm() {
  CloseDisplayForm();
  form_ = CreateDisplayForm();
  if (!form_) return;
  // The form's own values replace any set on the component before opening.
  position_ = form_->Position();
  ctl3D_ = form_->Ctl3D();
  visible_ = form_->isVisible();
  caption_ = form_->windowTitle().toStdString();
  // Set after the read-back, so the form's title always ends up as "Fax Status".
  SetCaption("Fax Status");
}

void TQkAbstractFaxStatus::CloseDisplayForm() {
  if (!form_) return;
  // Runs before reset so the concrete class drops its pointers while the form still exists.
  DestroyDisplayForm();
  form_.reset();
}

void TQkAbstractFaxStatus::SetPosition(TPosition value) {
  position_ = value;
  if (form_) form_->SetPosition(value);
}

void TQkAbstractFaxStatus::SetCtl3D(bool value) {
  ctl3D_ = value;
  if (form_) form_->SetCtl3D(value);
}

void TQkAbstractFaxStatus::SetVisible(bool value) {
  visible_ = value;
  if (form_) form_->setVisible(value);
}

void TQkAbstractFaxStatus::SetCaption(const std::string& value) {
  caption_ = value;
  if (form_) form_->setWindowTitle(QString::fromStdString(value));
}

void TQkAbstractFaxStatus::SetFax(TQkCustomAbstractFax* fax) {
  if (fax != nullptr) {
    // The fax component's setter sets fax_; null unlinks through the current fax, or does nothing
    // without one.
    fax->SetStatusDisplay(this);
  } else if (fax_ != nullptr) {
    fax_->SetStatusDisplay(nullptr);
  }
}

}  // namespace qp::comm
