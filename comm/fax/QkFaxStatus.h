// The abstract fax status display: a component that a fax component calls
// at every status notification (UpdateDisplay) and that shows what it
// shows on a display form of its own.  The concrete class makes the form
// (CreateDisplayForm) and lays out its contents; this base forwards the
// form's placement, look, visibility and caption to it.
//
// A virtual call in a C++ constructor or destructor does not reach the
// derived class, so the form is made and freed in two steps: the concrete
// class calls OpenDisplayForm() at the end of its constructor and
// CloseDisplayForm() at the start of its destructor.  A class derived from
// a concrete display that wants a form of its own overrides
// CreateDisplayForm and calls OpenDisplayForm again: the form made before
// is closed first.
#pragma once

#include <QFrame>
#include <memory>
#include <string>

#include "comm/core/QkBaseComponent.h"

namespace qp::comm {

class TQkCustomAbstractFax;

// Where the display form is placed when it is shown.
enum class TPosition {
  poDesigned,     // where the form's own geometry puts it
  poScreenCenter  // centred on the screen's available area
};

// The display form: a top-level frame that keeps its placement and shows
// the 3-D look as a raised panel (a plain box without it).
class TQkFaxStatusForm : public QFrame {
 public:
  explicit TQkFaxStatusForm(QWidget* parent = nullptr);

  TPosition Position() const { return position_; }
  void SetPosition(TPosition value);
  bool Ctl3D() const { return ctl3D_; }
  void SetCtl3D(bool value);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Place();

  TPosition position_ = TPosition::poScreenCenter;
  bool ctl3D_ = true;
};

class TQkAbstractFaxStatus : public TQkBaseComponent {
 public:
  ~TQkAbstractFaxStatus() override;

  TPosition Position() const { return position_; }
  void SetPosition(TPosition value);
  bool Ctl3D() const { return ctl3D_; }
  void SetCtl3D(bool value);
  bool Visible() const { return visible_; }
  void SetVisible(bool value);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& value);

  // The fax component this display belongs to (linked both ways: setting
  // it sets that component's StatusDisplay).
  TQkCustomAbstractFax* Fax() const { return fax_; }
  void SetFax(TQkCustomAbstractFax* fax);

  // Shows the fax component's state; first at the start of a session,
  // last at its end.
  virtual void UpdateDisplay(bool first, bool last) = 0;

  // The display form (null before it is opened and after it is closed).
  TQkFaxStatusForm* DisplayForm() const { return form_.get(); }

 protected:
  TQkAbstractFaxStatus() = default;

  // Makes the display form with the concrete class's contents.
  virtual std::unique_ptr<TQkFaxStatusForm> CreateDisplayForm() = 0;
  // Lets go of what the concrete class keeps of the form, just before the
  // form goes.
  virtual void DestroyDisplayForm() = 0;

  // Makes the form (closing one already open), reads back its placement,
  // look, visibility and caption, then sets the caption "Fax Status".
  void OpenDisplayForm();
  // Destroys the form (through DestroyDisplayForm).
  void CloseDisplayForm();

 private:
  friend class TQkCustomAbstractFax;

  TPosition position_ = TPosition::poScreenCenter;
  bool ctl3D_ = true;
  bool visible_ = false;
  std::string caption_ = "Fax Status";
  std::unique_ptr<TQkFaxStatusForm> form_;
  TQkCustomAbstractFax* fax_ = nullptr;
};

}  // namespace qp::comm
