// control: the control-panel host.  It loads applet libraries (*.cpl) and
// drives them through their exported entry CPlApplet.
//
//   control FILE.cpl     opens the library's first applet: CPL_INIT,
//                        CPL_GETCOUNT, CPL_NEWINQUIRE for every applet,
//                        CPL_DBLCLK for applet 0, then CPL_STOP for every
//                        applet and CPL_EXIT
//   control [--list]     lists, for every *.cpl beside this program, the
//                        name and information text of each of its applets
//
// A file name without a folder is looked for beside this program first
// (the tray menu runs "control vexo32cpl.cpl" from the server's folder),
// then in the working directory.  Exit status 0 on success, 1 with the
// reason on standard error.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ControlPanel.h"
#include "platform/WindowMessages.h"

using namespace qp::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPanelClass = "CtlPanel";
constexpr const char* kPanelCaption = "Control Panel";

fs::path programFolder() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : exe.parent_path();
}

// The text of a fixed buffer up to its NUL or its end.
std::string fixedText(const char* buffer, std::size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

// One loaded applet library; unloaded with the object.
class AppletLibrary {
 public:
  explicit AppletLibrary(const fs::path& file) {
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      error_ = ::dlerror();
      return;
    }
    entry_ = reinterpret_cast<APPLET_PROC>(::dlsym(handle_, kAppletEntryName));
    if (!entry_) error_ = file.filename().string() + " exports no " + kAppletEntryName;
  }
  ~AppletLibrary() {
    if (handle_) ::dlclose(handle_);
  }
  AppletLibrary(const AppletLibrary&) = delete;
  AppletLibrary& operator=(const AppletLibrary&) = delete;

  bool ok() const { return entry_ != nullptr; }
  const std::string& error() const { return error_; }
  LRESULT send(HWND window, UINT message, LPARAM param1 = 0, LPARAM param2 = 0) const {
    return entry_(window, message, param1, param2);
  }

 private:
  void* handle_ = nullptr;
  APPLET_PROC entry_ = nullptr;
  std::string error_;
};

// The host's own window, which applets take as the Control Panel window.
class PanelWindow {
 public:
  PanelWindow() {
    if (!IsClassRegistered(kPanelClass)) RegisterClass(kPanelClass, DefWindowProc);
    handle_ = CreateWindow(kPanelClass, kPanelCaption, DefWindowProc);
  }
  ~PanelWindow() {
    if (handle_) DestroyWindow(handle_);
  }
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;
  HWND handle() const { return handle_; }

 private:
  HWND handle_ = 0;
};

// Initialises the library and asks every applet for its record; false when
// the library refuses to start.
bool inquire(const AppletLibrary& library, HWND window, std::vector<NEWCPLINFO>& records) {
  if (library.send(window, CPL_INIT) == 0) return false;
  LRESULT count = library.send(window, CPL_GETCOUNT);
  records.assign(static_cast<std::size_t>(std::max<LRESULT>(count, 0)), NEWCPLINFO{});
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].dwSize = sizeof(NEWCPLINFO);
    library.send(window, CPL_NEWINQUIRE, static_cast<LPARAM>(i),
                 reinterpret_cast<LPARAM>(&records[i]));
  }
  return true;
}

void finish(const AppletLibrary& library, HWND window, const std::vector<NEWCPLINFO>& records) {
  for (std::size_t i = 0; i < records.size(); ++i)
    library.send(window, CPL_STOP, static_cast<LPARAM>(i), records[i].lData);
  library.send(window, CPL_EXIT);
}

fs::path findApplet(const std::string& name) {
  fs::path given(name);
  if (given.has_parent_path()) return given;
  fs::path beside = programFolder() / given;
  if (fs::exists(beside)) return beside;
  return fs::current_path() / given;
}

int openApplet(const std::string& name) {
  fs::path file = findApplet(name);
  if (!fs::exists(file)) {
    std::cerr << "control: " << name << ": no such applet library\n";
    return 1;
  }
  AppletLibrary library(file);
  if (!library.ok()) {
    std::cerr << "control: " << library.error() << "\n";
    return 1;
  }
  PanelWindow window;
  std::vector<NEWCPLINFO> records;
  if (!inquire(library, window.handle(), records)) {
    std::cerr << "control: " << file.filename().string() << " refused to start\n";
    return 1;
  }
  if (!records.empty()) library.send(window.handle(), CPL_DBLCLK, 0, records[0].lData);
  finish(library, window.handle(), records);
  return 0;
}

int listApplets() {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(programFolder(), error))
    if (entry.path().extension() == ".cpl") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  int status = 0;
  PanelWindow window;
  for (const fs::path& file : files) {
    AppletLibrary library(file);
    std::vector<NEWCPLINFO> records;
    if (!library.ok() || !inquire(library, window.handle(), records)) {
      std::cerr << "control: " << file.filename().string() << ": "
                << (library.ok() ? "refused to start" : library.error()) << "\n";
      status = 1;
      continue;
    }
    for (const NEWCPLINFO& record : records)
      std::cout << file.filename().string() << ": "
                << fixedText(record.szName, sizeof record.szName) << " / "
                << fixedText(record.szInfo, sizeof record.szInfo) << "\n";
    finish(library, window.handle(), records);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--list") == 0) return listApplets();
  return openApplet(argv[1]);
}
