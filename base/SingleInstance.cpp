// The single-instance guard: the mutex "PREVINST:" + the application window's
// text at start-up, and the application window itself as an entry of the
// window directory so that a second instance can find the first and ask it
// to come forward.
#include "base/SingleInstance.h"

#include <unistd.h>

#include <mutex>

#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/WindowDirectory.h"

namespace qp {

namespace {

// Shared by callers and the window layer's request thread; mutex guards every other field, and
// first is true only when this process created instanceMutex.
struct Guard {
  std::mutex mutex;
  platform::NamedMutex instanceMutex;
  bool first = false;
  std::string name;
  std::string title;
  platform::WindowId window;
  std::function<void()> onActivate;
};

Guard& guard() {
  static Guard g;
  return g;
}

// Drops everything up to the last '/' and then the last extension, so "/opt/bin/vexo32.exe" gives
// "vexo32"; a leading dot is kept, so ".qp" stays ".qp".
std::string programTitle(const std::string& argv0) {
  std::string name = argv0.substr(argv0.find_last_of('/') == std::string::npos ? 0 : argv0.find_last_of('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The handler is copied under the lock and run outside it, so it may call SetApplicationTitle or
// other guard functions without deadlocking on the non-recursive mutex.
void handleRequest(const platform::WindowId&, const std::string& request) {
  if (request != platform::kActivateRequest) return;
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(guard().mutex);
    handler = guard().onActivate;
  }
  if (handler) handler();
}

}  // namespace

void InitInstanceGuard(const std::string& argv0) {
  Guard& g = guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  // Once the mutex is open, later calls change nothing: no second window is published and the
  // mutex is not created again.
  if (g.instanceMutex.isOpen()) return;
  g.title = programTitle(argv0);
  g.name = "PREVINST:" + g.title;
  g.window = platform::publishWindow(kApplicationWindowClass, g.title, handleRequest);
  g.first = g.instanceMutex.create(g.name, true) == platform::ERROR_SUCCESS;
}

bool IsFirstInstance() {
  std::lock_guard<std::mutex> lock(guard().mutex);
  return guard().first;
}

std::string InstanceGuardName() {
  std::lock_guard<std::mutex> lock(guard().mutex);
  return guard().name;
}

std::string ApplicationTitle() {
  std::lock_guard<std::mutex> lock(guard().mutex);
  return guard().title;
}

void SetApplicationTitle(const std::string& title) {
  Guard& g = guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.title = title;
  if (!g.window.empty()) platform::updateCaption(g.window, title);
}

void SetActivateHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(guard().mutex);
  guard().onActivate = std::move(handler);
}

bool ActivatePrevInstance() {
  std::string title;
  std::function<void()> self;
  bool first;
  {
    std::lock_guard<std::mutex> lock(guard().mutex);
    title = guard().title;
    first = guard().first;
    self = guard().onActivate;
  }
  // Even the first instance runs its own handler, so a repeated start always brings the
  // application forward.
  if (first) {
    // The first instance brings its own application forward.
    if (self) self();
    return false;
  }
  for (const auto& w : platform::findWindows(kApplicationWindowClass, title)) {
    // The process's own window has the same class and caption, so it is skipped; only the first
    // foreign match is asked.
    if (w.pid == ::getpid()) continue;
    return platform::requestActivation(w.id);
  }
  return false;
}

void CloseInstanceGuard() {
  Guard& g = guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.instanceMutex.close();
  if (!g.window.empty()) platform::unpublish(g.window);
  // Clearing window makes later SetApplicationTitle calls leave the unpublished window alone; name
  // and title stay as they were.
  g.window.clear();
  g.first = false;
}

}  // namespace qp
