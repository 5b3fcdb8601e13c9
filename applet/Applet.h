// The applet list of vexo32cpl and the control-panel messages it answers.
//
// The library offers one applet, the settings window TfQuillpostCPanel,
// named "Quillpost" with the information text "Quillpost Settings".
// LibraryMain runs when the host loads the library: it loads the settings
// and registers that applet; CPL_EXIT frees the list again.  AppletEntry is
// what the exported CPlApplet runs.
#pragma once

#include <QDialog>
#include <QIcon>

#include <functional>
#include <memory>
#include <string>

#include "platform/ControlPanel.h"

class QApplication;
class QWidget;

namespace qp {

class TApplet {
 public:
  using FormFactory = std::function<std::unique_ptr<QDialog>(QWidget* parent)>;

  // iconName names one of the library's icons ("WORLD").
  TApplet(FormFactory form, std::string name, std::string info, std::string iconName)
      : form_(std::move(form)), name_(std::move(name)), info_(std::move(info)),
        iconName_(std::move(iconName)) {}

  const std::string& Name() const { return name_; }
  const std::string& Info() const { return info_; }
  // Drawn on demand: pictures need the application object.
  QIcon Icon() const;
  std::unique_ptr<QDialog> CreateForm(QWidget* parent) const { return form_(parent); }

 private:
  FormFactory form_;
  std::string name_;
  std::string info_;
  std::string iconName_;
};

// The applet list.
void RegisterApplet(std::unique_ptr<TApplet> applet);
int AppletCount();
// nullptr for an index out of range.
const TApplet* AppletAt(long index);
// Frees every applet and the list.
void FreeApplets();

// Fills the record of CPL_NEWINQUIRE: size 244, no flags, help context or
// private data, icon handle 0 (the icon is the window's), the name and
// information text cut to their buffers with their NUL, no help file.
void FillNewCplInfo(const TApplet& applet, platform::NEWCPLINFO& info);

// Shows the applet's window modally with the applet's name as caption and
// frees it when it closes.  Makes the application object when the host has
// none.
void RunApplet(const TApplet& applet);

// Loads the settings and registers the settings window's applet.
void LibraryMain();

// The control-panel messages (see platform/ControlPanel.h).
platform::LRESULT AppletEntry(platform::HWND window, platform::UINT message,
                              platform::LPARAM param1, platform::LPARAM param2);

// The icon "WORLD" of the applet, drawn.
QIcon WorldIcon();

}  // namespace qp
