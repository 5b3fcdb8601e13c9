// Window-message costs: an empty "process messages" (what the codecs pay
// per line or byte on a thread that has nothing waiting), a post and
// dispatch on one thread, a post across threads, and the round trip of a
// send to another thread's window.  Prints one table row per measurement.
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "bench/BenchTiming.h"
#include "platform/WindowMessages.h"

namespace {

using namespace qp::platform;

using qp::bench::perSecond;

constexpr UINT kWork = WM_USER + 1;
constexpr UINT kEnd = WM_USER + 2;

}  // namespace

int main() {
  RegisterClass("BenchWindow", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kEnd) PostQuitMessage(0);
    return m == kWork ? static_cast<LRESULT>(w) : DefWindowProc(h, m, w, l);
  });
  std::printf("%-44s %14s\n", "operation", "per second");

  constexpr int kEmpty = 2000000;
  double empty = perSecond(kEmpty, [] {
    for (int i = 0; i < kEmpty; ++i) ProcessPendingMessages();
  });
  std::printf("%-44s %14.0f\n", "process messages, queue empty", empty);

  HWND own = CreateWindow("BenchWindow", "own");
  constexpr int kLocal = 500000;
  double local = perSecond(kLocal, [&] {
    MSG msg;
    for (int i = 0; i < kLocal; ++i) {
      PostMessage(own, kWork, i, 0);
      if (PeekMessage(&msg)) DispatchMessage(msg);
    }
  });
  std::printf("%-44s %14.0f\n", "post + dispatch, same thread", local);

  std::promise<HWND> made;
  std::thread worker([&] {
    made.set_value(CreateWindow("BenchWindow", "worker"));
    MSG msg;
    while (GetMessage(&msg) > 0) DispatchMessage(msg);
  });
  HWND remote = made.get_future().get();
  constexpr int kPosts = 500000;
  double posts = perSecond(kPosts, [&] {
    for (int i = 0; i < kPosts; ++i) PostMessage(remote, kWork, i, 0);
    SendMessage(remote, kWork, 0, 0);  // all taken once this returns
  });
  std::printf("%-44s %14.0f\n", "post to another thread (taken there)", posts);

  constexpr int kSends = 100000;
  double sends = perSecond(kSends, [&] {
    for (int i = 0; i < kSends; ++i) SendMessage(remote, kWork, i, 0);
  });
  std::printf("%-44s %14.0f\n", "send round trip to another thread", sends);

  PostMessage(remote, kEnd, 0, 0);
  worker.join();
  DestroyWindow(own);
  return 0;
}
