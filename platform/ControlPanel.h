// The control-panel applet interface: the messages a control-panel host
// sends to an applet library's exported entry CPlApplet, and the record an
// applet fills for CPL_NEWINQUIRE.  The host is the program "control"
// (platform/tools/control.cpp); an applet library is a shared library named
// *.cpl that exports CPlApplet with C linkage.
#pragma once

#include <cstdint>

#include "platform/WindowMessages.h"

namespace qp::platform {

constexpr UINT CPL_INIT = 1;
constexpr UINT CPL_GETCOUNT = 2;
constexpr UINT CPL_INQUIRE = 3;
constexpr UINT CPL_SELECT = 4;
constexpr UINT CPL_DBLCLK = 5;
constexpr UINT CPL_STOP = 6;
constexpr UINT CPL_EXIT = 7;
constexpr UINT CPL_NEWINQUIRE = 8;

// The record of CPL_NEWINQUIRE, laid out as the host expects it (244 bytes:
// five 32-bit fields and three fixed text buffers, each ending in a NUL).
struct NEWCPLINFO {
  std::uint32_t dwSize;
  std::uint32_t dwFlags;
  std::uint32_t dwHelpContext;
  std::int32_t lData;
  std::uint32_t hIcon;
  char szName[32];
  char szInfo[64];
  char szHelpFile[128];
};
static_assert(sizeof(NEWCPLINFO) == 244, "the host reads a 244-byte record");

// The exported entry: window, message, first and second parameter.
using APPLET_PROC = LRESULT (*)(HWND, UINT, LPARAM, LPARAM);

// The name under which an applet library exports its entry.
inline constexpr const char* kAppletEntryName = "CPlApplet";

}  // namespace qp::platform
