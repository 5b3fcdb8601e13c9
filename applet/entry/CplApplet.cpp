// vexo32cpl.cpl: the applet library's one exported entry.  The library's
// start (settings loaded, the applet registered) runs with the first
// message the host sends, once, so that it never runs before the library's
// own objects exist.
#include <mutex>

#include "applet/Applet.h"

extern "C" __attribute__((visibility("default"))) qp::platform::LRESULT CPlApplet(
    qp::platform::HWND window, qp::platform::UINT message, qp::platform::LPARAM param1,
    qp::platform::LPARAM param2) {
  static std::once_flag started;
  std::call_once(started, qp::LibraryMain);
  return qp::AppletEntry(window, message, param1, param2);
}
