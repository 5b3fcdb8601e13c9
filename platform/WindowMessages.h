// Window messages: the per-thread message queues, windows and timers that
// the tray host, the serial port component and the fax components use to
// hand notifications to the thread that created them.
//
// Every thread that touches this layer gets a message queue of its own.  A
// window belongs to the thread that created it; its window procedure (the
// one of its class, or one given to the window itself) runs only on that
// thread, when the thread retrieves messages (GetMessage, PeekMessage,
// WaitMessage) or waits in a SendMessage of its own.
//
//   - PostMessage puts a message at the end of the owner's queue and returns
//     at once; PostThreadMessage does the same for a thread without window.
//   - SendMessage calls the procedure directly on the own thread; to
//     another thread's window it queues the call and waits for the result,
//     serving the sends that other threads make to this thread meanwhile
//     (so two threads sending to each other do not lock up).
//     SendMessageTimeout bounds the wait; SMTO_BLOCK waits without serving
//     sends, SMTO_ABORTIFHUNG fails at once when the receiving thread has
//     not looked at its queue for five seconds.
//   - SetTimer delivers WM_TIMER to a window (or, without a window, to the
//     calling thread or to a callback) every interval; a timer message is
//     made only when nothing else waits, and never more than one at a time.
//   - PostQuitMessage makes GetMessage return false once the messages
//     posted before it are taken.
//
// Handles are small numbers; 0 is no window.  Like the rest of the
// platform layer, failures are reported by return values and the calling
// thread's last error (GetLastWindowError), never by exceptions.  When a
// thread ends, its windows and timers go with it and senders waiting on it
// get a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qp::platform {

using HWND = std::uint32_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using ThreadId = std::uint32_t;

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::uint32_t time = 0;  // milliseconds of the steady clock when queued
};

// A window procedure.
using WNDPROC = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
// A timer callback: window, WM_TIMER, timer id, tick count.
using TIMERPROC = std::function<void(HWND, UINT, UINT_PTR, std::uint32_t)>;

// Messages the layer itself knows.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// PeekMessage options.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// SendMessageTimeout options.
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// The window filter of GetMessage/PeekMessage that takes only messages
// posted to the thread itself (no window).
constexpr HWND HWND_THREAD_ONLY = 0xFFFFFFFFu;

// The index of SetWindowLongPtr/GetWindowLongPtr that holds user data.
constexpr int GWLP_USERDATA = -21;

// Error codes left by failing calls.
constexpr std::uint32_t ERROR_SUCCESS_CODE = 0;
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr std::uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr std::uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr std::uint32_t ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr std::uint32_t ERROR_INVALID_THREAD_ID = 1444;
constexpr std::uint32_t ERROR_TIMEOUT_CODE = 1460;

// The last error of the calling thread, as left by the last failing call.
std::uint32_t GetLastWindowError();

// The calling thread's id in this layer (small, never 0).
ThreadId GetCurrentThreadId();

// --- window classes and windows ---------------------------------------------

// Registers a window class (names compared without letter case).  False
// with ERROR_CLASS_ALREADY_EXISTS when the name is taken.
bool RegisterClass(const std::string& className, WNDPROC proc);
// Removes a class; fails while windows of it exist.
bool UnregisterClass(const std::string& className);
bool IsClassRegistered(const std::string& className);

// Creates a window of a registered class owned by the calling thread.
// A non-empty proc replaces the class's procedure for this window.  The
// procedure receives WM_CREATE before the call returns.  0 on failure.
HWND CreateWindow(const std::string& className, const std::string& windowName,
                  WNDPROC proc = {});
// Sends WM_DESTROY and removes the window, its timers and its queued
// messages.  Only the owning thread may destroy a window.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// True when the window's thread counts as hung, as SMTO_ABORTIFHUNG judges
// it: it has not looked at its queue for five seconds and does not wait in
// GetMessage.  False for no window.
bool IsHungAppWindow(HWND hwnd);
// Replaces the window's procedure; returns the previous one (empty on
// failure).
WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc);
// The owning thread of a window (0 when there is no such window).
ThreadId GetWindowThreadId(HWND hwnd);
std::string GetWindowText(HWND hwnd);
bool SetWindowText(HWND hwnd, const std::string& text);
std::string GetClassName(HWND hwnd);
// Extra values kept with a window (GWLP_USERDATA or any other index).
std::intptr_t GetWindowLongPtr(HWND hwnd, int index);
std::intptr_t SetWindowLongPtr(HWND hwnd, int index, std::intptr_t value);
// The first window of this process with that class and caption; an empty
// text matches any.  0 when none.
HWND FindWindow(const std::string& className, const std::string& windowName);

// The default procedure: WM_CLOSE destroys the window; everything else
// answers 0.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// A message number unique to this process for a name (0xC000 to 0xFFFF);
// the same name always gives the same number.
UINT RegisterWindowMessage(const std::string& name);

// --- posting and sending ----------------------------------------------------

// Queues a message for the window's thread.  hwnd 0 posts to the calling
// thread itself.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam,
                       LPARAM lParam);
// Calls the window's procedure on its thread and returns its result (0 when
// the window does not exist or its thread ended).
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// As SendMessage with a bound; false with ERROR_TIMEOUT_CODE when the bound
// passed (the message is then not delivered if it had not started yet).
bool SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                        UINT flags, UINT timeoutMs, LRESULT* result);
// True while the calling thread runs a procedure for a send of another
// thread.
bool InSendMessage();

// --- retrieving ---------------------------------------------------------------

// Waits for a message for the calling thread (serving sends meanwhile).
// filter 0 takes any window's and thread messages, HWND_THREAD_ONLY only
// thread messages, another handle only that window's; minMsg/maxMsg both 0
// take any number.  Returns 1 for a message, 0 for WM_QUIT, -1 for an
// invalid filter window.
int GetMessage(MSG* msg, HWND filter = 0, UINT minMsg = 0, UINT maxMsg = 0);
// Serves waiting sends and takes (PM_REMOVE) or looks at the next message
// without waiting.  False when there is none.
bool PeekMessage(MSG* msg, HWND filter = 0, UINT minMsg = 0, UINT maxMsg = 0,
                 UINT options = PM_REMOVE);
// Calls the procedure of the message's window (or the timer's callback)
// and returns its result.
LRESULT DispatchMessage(const MSG& msg);
// Makes the calling thread's GetMessage return 0 with this exit code once
// the messages posted before are taken.
void PostQuitMessage(int exitCode);
// Waits (serving sends) until a message can be taken, up to timeout
// (forever when empty).  True when one is there.
bool WaitMessage(std::optional<std::chrono::milliseconds> timeout = {});
// Takes and dispatches every message waiting now (the application's
// "process messages").  A WM_QUIT found is put back and ends the call;
// returns false then.
bool ProcessPendingMessages();

// --- timers ---------------------------------------------------------------------

// Starts or restarts a timer.  With a window (owned by the calling thread)
// the id is the caller's and is returned; without a window a new id is
// made.  A callback, when given, is called by DispatchMessage instead of
// the window procedure.  0 on failure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC callback = {});
bool KillTimer(HWND hwnd, UINT_PTR id);
// How long until the calling thread's next timer is due (zero when one is
// due now); empty when it has no timer.
std::optional<std::chrono::milliseconds> TimeToNextTimer();

// --- integration with another event loop ---------------------------------

// Called, on whatever thread queues something, each time a message, a send,
// a quit or a timer change reaches the calling thread's queue.  Lets a
// foreign event loop (the desktop toolkit's) that owns the thread know it
// should pump.  An empty function removes the hook.
void SetQueueWakeHook(std::function<void()> hook);

}  // namespace qp::platform
