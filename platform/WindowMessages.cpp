// Window messages: per-thread queues, windows, sends and timers.
//
// Locking: the directory (classes, windows, threads) has one mutex; each
// thread queue has its own mutex and condition variable.  The directory
// lock may be taken before a queue lock, never the other way round, and no
// lock is held while a window procedure or a callback runs.
//
// A cross-thread send is a shared record.  Its state moves Queued ->
// Running -> Done on the receiving side; the sender may abandon it on a
// time-out (Queued or Running -> Abandoned), after which the receiver drops
// it or throws its result away.
#include "platform/WindowMessages.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/AsciiText.h"

namespace qp::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The age of a thread's last look at its queue beyond which hung() counts the thread as hung, for
// SMTO_ABORTIFHUNG and IsHungAppWindow.
constexpr auto kHungAfter = std::chrono::seconds(5);

// Kept per thread, so one thread's failure never overwrites another's code; setError writes it
// only on failure, so a later successful call leaves the old code in place.
thread_local std::uint32_t tLastError = 0;

void setError(std::uint32_t code) { tLastError = code; }

std::uint32_t tickCount() {
  // Steady-clock milliseconds cut to 32 bits, so the value wraps after about 49.7 days; it stamps
  // MSG::time and is passed to timer callbacks.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

struct ThreadQueue;

// Every change of state is a compare-exchange, so the receiver taking a send (Queued to Running)
// and the sender abandoning it cannot both succeed.
enum class SendState { Queued, Running, Done, Abandoned };

// Held through shared_ptr by both sender and receiver, so it outlives whichever side lets go
// first; result and failed are written by finishSend under the sender's queue mutex, and the
// sender reads them under that mutex once it sees Done.
struct SentMessage {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::atomic<SendState> state{SendState::Queued};
  LRESULT result = 0;
  bool failed = false;  // the receiving thread ended before serving it
  // The sender's queue: finishSend locks its mutex and notifies its condition variable to wake the
  // waiting SendMessageTimeout.
  std::shared_ptr<ThreadQueue> sender;
};

// due is when the timer next fires; takeLocked pushes it forward when it removes the timer's
// message, so a late thread gets one WM_TIMER rather than one per missed interval.
struct Timer {
  HWND hwnd = 0;
  UINT_PTR id = 0;
  Clock::duration interval{};
  Clock::time_point due{};
  TIMERPROC callback;
};

// All plain fields are guarded by mutex; lastLook and waitingInGet are atomics so other threads
// can call hung() without taking the lock.
struct ThreadQueue {
  ThreadId id = 0;
  std::mutex mutex;
  std::condition_variable cv;
  // Cleared by retireQueue under the mutex; postTo and SendMessageTimeout check it under the same
  // mutex and queue nothing once it is false.
  bool alive = true;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sends;
  std::vector<Timer> timers;
  bool quitPending = false;
  int quitCode = 0;
  // Ids for timers without a window; starting at 1 keeps a made id from being 0.
  UINT_PTR nextTimerId = 1;
  // Copied out and run by wake() with no lock held; cleared by retireQueue.
  std::function<void()> wakeHook;
  // Steady-clock ticks of the thread's last look at its queue; it starts at creation, so a new
  // thread cannot count as hung during its first five seconds.
  std::atomic<Clock::rep> lastLook{Clock::now().time_since_epoch().count()};
  // Number of waitFor calls running on the thread; above zero the thread is blocked waiting for
  // messages and so is never judged hung.
  std::atomic<int> waitingInGet{0};

  void touch() { lastLook = Clock::now().time_since_epoch().count(); }
  bool hung() const {
    // Example: lastLook six seconds old and not waiting gives hung; the same thread blocked in
    // GetMessage does not.
    if (waitingInGet.load() > 0) return false;
    return Clock::now() - Clock::time_point(Clock::duration(lastLook.load())) > kHungAfter;
  }
};

// Calls the queue's wake hook outside every lock.
void wake(const std::shared_ptr<ThreadQueue>& queue) {
  // Copied under the lock so the hook runs with no lock held, as the locking rule requires, even
  // if SetQueueWakeHook replaces it meanwhile.
  std::function<void()> hook;
  {
    std::lock_guard lock(queue->mutex);
    hook = queue->wakeHook;
  }
  queue->cv.notify_all();
  if (hook) hook();
}

struct WindowRecord {
  std::string className;
  std::string text;
  WNDPROC proc;
  std::shared_ptr<ThreadQueue> owner;
  // Values of GetWindowLongPtr/SetWindowLongPtr by index; an index never set reads as 0.
  std::map<int, std::intptr_t> longs;
};

struct ClassRecord {
  std::string name;
  WNDPROC proc;
};

// The process's directory of classes, windows and thread queues.  Never
// destroyed, so that threads still running at exit may use it.
class Directory {
 public:
  static Directory& get() {
    // Function-local static initialisation is thread-safe, so the first callers on several threads
    // still get one directory.
    static Directory* directory = new Directory;
    return *directory;
  }

  std::mutex mutex;
  std::map<std::string, ClassRecord> classes;  // by lower-case name
  std::map<HWND, WindowRecord> windows;
  // Weak, so the entry does not keep a finished thread's queue alive; PostThreadMessage locks it
  // and fails when it has expired.
  std::map<ThreadId, std::weak_ptr<ThreadQueue>> threads;
  std::map<std::string, UINT> registeredMessages;
  // Handles start at 1 so that 0 stays "no window".
  HWND nextWindow = 1;
  // Starting at 1 makes GetCurrentThreadId never return 0.
  ThreadId nextThread = 1;
  UINT nextRegisteredMessage = 0xC000;

  // Returns a strong reference taken under the directory lock, so the caller can use the queue
  // after unlocking even if the window is removed meanwhile.
  std::shared_ptr<ThreadQueue> windowOwner(HWND hwnd) {
    std::lock_guard lock(mutex);
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : it->second.owner;
  }
  // Returns a copy, so callProc can run it with no lock held even if SetWindowProc replaces it
  // during the call.
  WNDPROC windowProc(HWND hwnd) {
    std::lock_guard lock(mutex);
    auto it = windows.find(hwnd);
    return it == windows.end() ? WNDPROC() : it->second.proc;
  }
};

void finishSend(const std::shared_ptr<SentMessage>& sent, LRESULT result, bool failed);

// Ends a thread's part in the layer: its windows and timers go, senders
// waiting on it are released with a failure.
void retireQueue(const std::shared_ptr<ThreadQueue>& queue) {
  auto& dir = Directory::get();
  {
    // The windows leave the directory before the queue is marked dead; a sender that already holds
    // the queue is then stopped by the alive check instead.
    std::lock_guard lock(dir.mutex);
    for (auto it = dir.windows.begin(); it != dir.windows.end();) {
      if (it->second.owner == queue)
        it = dir.windows.erase(it);
      else
        ++it;
    }
    dir.threads.erase(queue->id);
  }
  std::deque<std::shared_ptr<SentMessage>> pending;
  {
    std::lock_guard lock(queue->mutex);
    queue->alive = false;
    pending.swap(queue->sends);
    queue->posted.clear();
    queue->timers.clear();
    queue->wakeHook = nullptr;
  }
  // Sends still in the deque are Queued or Abandoned, since serveOneSend pops a send before
  // running it; Queued ones are moved to Running because finishSend only completes from Running,
  // and Abandoned ones lose the exchange and are dropped.
  for (auto& sent : pending) {
    SendState expected = SendState::Queued;
    if (sent->state.compare_exchange_strong(expected, SendState::Running))
      finishSend(sent, 0, true);
  }
}

// Lives in a thread_local, so its destructor retires the queue when the thread ends; a thread that
// never used the layer has no queue to retire.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (queue) retireQueue(queue);
  }
};

thread_local QueueHolder tQueue;
// Depth of sends from other threads being served now on this thread, counted by serveOneSend for
// InSendMessage.
thread_local int tInSend = 0;
// The window whose WM_DESTROY runs now on this thread: a procedure that
// destroys its own window again while handling it is not called anew.
thread_local HWND tDestroying = 0;

// Creates the queue on first use, taking the id under the directory lock so ids stay unique across
// threads.
std::shared_ptr<ThreadQueue> currentQueue() {
  if (!tQueue.queue) {
    auto queue = std::make_shared<ThreadQueue>();
    auto& dir = Directory::get();
    std::lock_guard lock(dir.mutex);
    queue->id = dir.nextThread++;
    dir.threads[queue->id] = queue;
    tQueue.queue = queue;
  }
  return tQueue.queue;
}

// If the sender abandoned the send, the exchange from Running fails and the state stays Abandoned,
// so the sender never reads the values written here; the notify comes after unlocking.
void finishSend(const std::shared_ptr<SentMessage>& sent, LRESULT result, bool failed) {
  auto sender = sent->sender;
  {
    std::lock_guard lock(sender->mutex);
    SendState expected = SendState::Running;
    sent->result = result;
    sent->failed = failed;
    sent->state.compare_exchange_strong(expected, SendState::Done);
  }
  sender->cv.notify_all();
}

// A window removed meanwhile has no procedure, and the call answers 0 without calling anything.
LRESULT callProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = Directory::get().windowProc(hwnd);
  if (!proc) return 0;
  return proc(hwnd, message, wParam, lParam);
}

// Serves one send waiting in the calling thread's queue; false when none.
bool serveOneSend(const std::shared_ptr<ThreadQueue>& queue) {
  std::shared_ptr<SentMessage> sent;
  {
    std::lock_guard lock(queue->mutex);
    // Pops in arrival order and drops any send its sender already abandoned, stopping at the first
    // one taken to Running; the procedure runs only after the lock is released.
    while (!queue->sends.empty()) {
      auto next = queue->sends.front();
      queue->sends.pop_front();
      SendState expected = SendState::Queued;
      if (next->state.compare_exchange_strong(expected, SendState::Running)) {
        sent = std::move(next);
        break;
      }
    }
  }
  if (!sent) return false;
  ++tInSend;
  LRESULT result = 0;
  try {
    result = callProc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
  } catch (...) {
    --tInSend;
    finishSend(sent, 0, true);
    throw;
  }
  --tInSend;
  finishSend(sent, result, false);
  return true;
}

// Loops until no send is left, including sends that arrive while others are served.
void serveSends(const std::shared_ptr<ThreadQueue>& queue) {
  while (serveOneSend(queue)) {
  }
}

bool matches(const MSG& msg, HWND filter, UINT minMsg, UINT maxMsg) {
  // Example: filter 7 takes only window 7's messages; range 0x100 to 0x200 includes WM_TIMER
  // (0x113); both bounds 0 mean every number.
  if (filter == HWND_THREAD_ONLY) {
    if (msg.hwnd != 0) return false;
  } else if (filter != 0 && msg.hwnd != filter) {
    return false;
  }
  if (minMsg == 0 && maxMsg == 0) return true;
  return msg.message >= minMsg && msg.message <= maxMsg;
}

// Timers pass the same filter as posted messages; a thread timer has hwnd 0 and so also passes
// HWND_THREAD_ONLY.
bool timerMatches(const Timer& timer, HWND filter, UINT minMsg, UINT maxMsg) {
  MSG probe;
  probe.hwnd = timer.hwnd;
  probe.message = WM_TIMER;
  return matches(probe, filter, minMsg, maxMsg);
}

enum class Take { None, Message, Quit };

// Looks for the next message under the queue lock: posted messages first,
// then a quit, then a due timer.
Take takeLocked(ThreadQueue& queue, MSG* out, HWND filter, UINT minMsg, UINT maxMsg,
                bool remove) {
  // Takes the first matching message in queue order; those the filter skips keep their place.
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (!matches(*it, filter, minMsg, maxMsg)) continue;
    *out = *it;
    if (remove) queue.posted.erase(it);
    return Take::Message;
  }
  // The quit has no window, so a window filter never receives it, and it comes only after every
  // matching posted message is gone.
  if (queue.quitPending && (filter == 0 || filter == HWND_THREAD_ONLY)) {
    *out = MSG{0, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, tickCount()};
    if (remove) queue.quitPending = false;
    return Take::Quit;
  }
  auto now = Clock::now();
  Timer* best = nullptr;
  for (auto& timer : queue.timers) {
    if (timer.due > now || !timerMatches(timer, filter, minMsg, maxMsg)) continue;
    // Of the timers due now, the one due earliest is taken.
    if (!best || timer.due < best->due) best = &timer;
  }
  if (best) {
    *out = MSG{best->hwnd, WM_TIMER, best->id, best->callback ? static_cast<LPARAM>(1) : 0,
               tickCount()};
    // The next due counts from now, not from the old due: a 100 ms timer taken 250 ms late is due
    // again 100 ms later. A peek leaves due unchanged, so the same timer message is seen again.
    if (remove) best->due = now + best->interval;
    return Take::Message;
  }
  return Take::None;
}

// Ignores the filter; waitFor uses it only as a wake-up time, so waking for a timer the filter
// excludes just leads to another wait.
std::optional<Clock::time_point> nextDueLocked(const ThreadQueue& queue) {
  std::optional<Clock::time_point> next;
  for (const auto& timer : queue.timers)
    if (!next || timer.due < *next) next = timer.due;
  return next;
}

bool checkFilter(HWND filter) {
  // Only the calling thread's own windows may be used as a filter; another thread's or an unknown
  // handle fails.
  if (filter == 0 || filter == HWND_THREAD_ONLY) return true;
  auto owner = Directory::get().windowOwner(filter);
  if (!owner || owner != currentQueue()) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

// Waits until a message matching the filter can be taken or the deadline
// passes, serving sends meanwhile.
bool waitFor(const std::shared_ptr<ThreadQueue>& queue, HWND filter, UINT minMsg, UINT maxMsg,
             std::optional<Clock::time_point> deadline, MSG* out, bool remove, Take* taken) {
  queue->waitingInGet++;
  // The guard lowers waitingInGet and stamps lastLook on every return path, so leaving the wait
  // counts as a fresh look at the queue.
  struct Leave {
    ThreadQueue& q;
    ~Leave() {
      q.waitingInGet--;
      q.touch();
    }
  } leave{*queue};
  for (;;) {
    // Sends are served without the lock because procedures run with no lock held; a send arriving
    // after that is seen under the lock and served on the next turn before any message is taken.
    serveSends(queue);
    std::unique_lock lock(queue->mutex);
    if (!queue->sends.empty()) continue;
    MSG msg;
    Take take = takeLocked(*queue, &msg, filter, minMsg, maxMsg, remove);
    if (take != Take::None) {
      if (out) *out = msg;
      if (taken) *taken = take;
      return true;
    }
    auto until = nextDueLocked(*queue);
    // Example: timer due in 30 ms, deadline in 100 ms: the wait ends at 30 ms and the timer is
    // taken if it matches.
    if (deadline && (!until || *deadline < *until)) until = deadline;
    // Checked after the take, so a zero timeout still returns a message that is already there.
    if (deadline && Clock::now() >= *deadline) return false;
    // The predicate guards against spurious wake-ups and notifications from wake or finishSend
    // that do not concern this filter.
    auto ready = [&] {
      MSG probe;
      return !queue->sends.empty() ||
             takeLocked(*queue, &probe, filter, minMsg, maxMsg, false) != Take::None;
    };
    if (until)
      queue->cv.wait_until(lock, *until, ready);
    else
      queue->cv.wait(lock, ready);
  }
}

bool postTo(const std::shared_ptr<ThreadQueue>& queue, const MSG& msg) {
  {
    std::lock_guard lock(queue->mutex);
    // Checked under the same lock in which retireQueue clears alive, so nothing is added to a
    // queue already drained.
    if (!queue->alive) {
      setError(ERROR_INVALID_THREAD_ID);
      return false;
    }
    queue->posted.push_back(msg);
  }
  wake(queue);
  return true;
}

}  // namespace

std::uint32_t GetLastWindowError() { return tLastError; }

ThreadId GetCurrentThreadId() { return currentQueue()->id; }

bool RegisterClass(const std::string& className, WNDPROC proc) {
  if (className.empty()) {
    setError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  // The key is lower-case, but the record keeps the name as given, which GetClassName returns.
  auto key = AsciiLower(className);
  if (dir.classes.count(key)) {
    setError(ERROR_CLASS_ALREADY_EXISTS);
    return false;
  }
  dir.classes[key] = ClassRecord{className, std::move(proc)};
  return true;
}

bool UnregisterClass(const std::string& className) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto key = AsciiLower(className);
  auto it = dir.classes.find(key);
  if (it == dir.classes.end()) {
    setError(ERROR_CANNOT_FIND_WND_CLASS);
    return false;
  }
  // Compares lower-cased class names of every thread's windows, so a window of any thread keeps
  // its class registered.
  for (const auto& [hwnd, window] : dir.windows) {
    if (AsciiLower(window.className) == key) {
      setError(ERROR_CLASS_HAS_WINDOWS);
      return false;
    }
  }
  dir.classes.erase(it);
  return true;
}

bool IsClassRegistered(const std::string& className) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  return dir.classes.count(AsciiLower(className)) != 0;
}

HWND CreateWindow(const std::string& className, const std::string& windowName, WNDPROC proc) {
  auto queue = currentQueue();
  auto& dir = Directory::get();
  HWND hwnd = 0;
  {
    std::lock_guard lock(dir.mutex);
    auto it = dir.classes.find(AsciiLower(className));
    if (it == dir.classes.end()) {
      setError(ERROR_CANNOT_FIND_WND_CLASS);
      return 0;
    }
    hwnd = dir.nextWindow++;
    // Skips the value reserved for HWND_THREAD_ONLY, wrapping back to 1.
    if (dir.nextWindow == HWND_THREAD_ONLY) dir.nextWindow = 1;
    WindowRecord record;
    record.className = it->second.name;
    record.text = windowName;
    // An empty proc takes the class's procedure; the window keeps its own copy, so unregistering
    // the class does not affect it.
    record.proc = proc ? std::move(proc) : it->second.proc;
    record.owner = queue;
    dir.windows.emplace(hwnd, std::move(record));
  }
  // Called after the directory lock is released so the procedure may use the directory; its result
  // is ignored.
  callProc(hwnd, WM_CREATE, 0, 0);
  return hwnd;
}

bool DestroyWindow(HWND hwnd) {
  auto queue = currentQueue();
  auto owner = Directory::get().windowOwner(hwnd);
  if (!owner) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (owner != queue) {
    setError(ERROR_ACCESS_DENIED_CODE);
    return false;
  }
  // tDestroying is saved and restored, so destroying B inside A's WM_DESTROY still calls B's
  // procedure, while a second DestroyWindow(A) there skips the call and only removes A.
  if (tDestroying != hwnd) {
    HWND outer = tDestroying;
    tDestroying = hwnd;
    callProc(hwnd, WM_DESTROY, 0, 0);
    tDestroying = outer;
  }
  auto& dir = Directory::get();
  {
    std::lock_guard lock(dir.mutex);
    // When the inner call already removed the window, its messages and timers are gone too.
    if (!dir.windows.erase(hwnd)) return true;  // destroyed inside WM_DESTROY
  }
  // The queue lock is taken only after the directory lock is released, keeping the lock order.
  std::lock_guard lock(queue->mutex);
  std::erase_if(queue->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
  std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hwnd; });
  return true;
}

bool IsWindow(HWND hwnd) { return Directory::get().windowOwner(hwnd) != nullptr; }

bool IsHungAppWindow(HWND hwnd) {
  auto owner = Directory::get().windowOwner(hwnd);
  return owner && owner->hung();
}

WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto it = dir.windows.find(hwnd);
  if (it == dir.windows.end()) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return {};
  }
  // A callProc already running keeps the copy it took; only later calls see the new procedure.
  std::swap(it->second.proc, proc);
  return proc;
}

ThreadId GetWindowThreadId(HWND hwnd) {
  auto owner = Directory::get().windowOwner(hwnd);
  return owner ? owner->id : 0;
}

std::string GetWindowText(HWND hwnd) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto it = dir.windows.find(hwnd);
  return it == dir.windows.end() ? std::string() : it->second.text;
}

bool SetWindowText(HWND hwnd, const std::string& text) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto it = dir.windows.find(hwnd);
  if (it == dir.windows.end()) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  it->second.text = text;
  return true;
}

std::string GetClassName(HWND hwnd) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto it = dir.windows.find(hwnd);
  return it == dir.windows.end() ? std::string() : it->second.className;
}

std::intptr_t GetWindowLongPtr(HWND hwnd, int index) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto it = dir.windows.find(hwnd);
  if (it == dir.windows.end()) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto value = it->second.longs.find(index);
  return value == it->second.longs.end() ? 0 : value->second;
}

std::intptr_t SetWindowLongPtr(HWND hwnd, int index, std::intptr_t value) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto it = dir.windows.find(hwnd);
  if (it == dir.windows.end()) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // operator[] creates an absent slot holding 0, so the first set of an index returns 0, as a get
  // of it would.
  auto& slot = it->second.longs[index];
  std::swap(slot, value);
  return value;
}

HWND FindWindow(const std::string& className, const std::string& windowName) {
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto key = AsciiLower(className);
  // The map runs in handle order, so "first" is the smallest matching handle; with both strings
  // empty it is the smallest handle of all.
  for (const auto& [hwnd, window] : dir.windows) {
    if (!className.empty() && AsciiLower(window.className) != key) continue;
    if (!windowName.empty() && window.text != windowName) continue;
    return hwnd;
  }
  return 0;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  // Destroys only when the caller owns the window; otherwise DestroyWindow fails and sets the
  // error.
  if (message == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

UINT RegisterWindowMessage(const std::string& name) {
  if (name.empty()) {
    setError(ERROR_INVALID_PARAMETER_CODE);
    return 0;
  }
  auto& dir = Directory::get();
  std::lock_guard lock(dir.mutex);
  auto key = AsciiLower(name);
  auto it = dir.registeredMessages.find(key);
  if (it != dir.registeredMessages.end()) return it->second;
  // The range 0xC000 to 0xFFFF holds 16384 names; beyond it the call returns 0 without setting an
  // error. Names differing only in letter case share a number.
  if (dir.nextRegisteredMessage > 0xFFFF) return 0;
  return dir.registeredMessages[key] = dir.nextRegisteredMessage++;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // hwnd 0 is the calling thread; a window whose thread has ended has no owner here and fails.
  std::shared_ptr<ThreadQueue> queue =
      hwnd == 0 ? currentQueue() : Directory::get().windowOwner(hwnd);
  if (!queue) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return postTo(queue, MSG{hwnd, message, wParam, lParam, tickCount()});
}

bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<ThreadQueue> queue;
  {
    auto& dir = Directory::get();
    std::lock_guard lock(dir.mutex);
    auto it = dir.threads.find(thread);
    // lock() yields null when the thread's queue is gone, which fails like an unknown id.
    if (it != dir.threads.end()) queue = it->second.lock();
  }
  if (!queue) {
    setError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  return postTo(queue, MSG{0, message, wParam, lParam, tickCount()});
}

bool SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                        UINT timeoutMs, LRESULT* result) {
  // Cleared first, so every failing path leaves 0 in *result.
  if (result) *result = 0;
  auto self = currentQueue();
  auto target = Directory::get().windowOwner(hwnd);
  if (!target) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // On the own thread the procedure is called directly: flags and timeout are ignored and nothing
  // is queued.
  if (target == self) {
    LRESULT value = callProc(hwnd, message, wParam, lParam);
    if (result) *result = value;
    return true;
  }
  // Checked once, before queuing; a thread that becomes hung later is waited on until the bound.
  if ((flags & SMTO_ABORTIFHUNG) && target->hung()) {
    setError(ERROR_TIMEOUT_CODE);
    return false;
  }
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hwnd;
  sent->message = message;
  sent->wParam = wParam;
  sent->lParam = lParam;
  sent->sender = self;
  {
    std::lock_guard lock(target->mutex);
    if (!target->alive) {
      setError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    target->sends.push_back(sent);
  }
  wake(target);

  // With SMTO_BLOCK this thread only waits for the result; sends made to it stay queued until the
  // call returns.
  const bool serve = !(flags & SMTO_BLOCK);
  std::optional<Clock::time_point> deadline;
  // UINT(-1) means no bound.
  if (timeoutMs != UINT(-1)) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (serve) serveSends(self);
    std::unique_lock lock(self->mutex);
    // Read under this thread's lock, the lock finishSend holds when it sets Done, so result and
    // failed are complete here.
    if (sent->state.load() == SendState::Done) {
      if (sent->failed) {
        setError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
      }
      if (result) *result = sent->result;
      return true;
    }
    // A send arrived meanwhile; it is served before sleeping again.
    if (serve && !self->sends.empty()) continue;
    auto ready = [&] {
      return sent->state.load() == SendState::Done || (serve && !self->sends.empty());
    };
    if (!deadline) {
      self->cv.wait(lock, ready);
      continue;
    }
    // wait_until returns the predicate's value: true means the send finished or a send to this
    // thread arrived, so the loop goes round again.
    if (self->cv.wait_until(lock, *deadline, ready)) continue;
    // Timed out: take the message back unless it is done by now.  The
    // receiver completes a send only under this thread's lock, which is
    // held here, so Done cannot appear between the two exchanges.
    SendState expected = SendState::Queued;
    // An abandoned Queued send is later dropped by serveOneSend; an abandoned Running one still
    // runs, but finishSend's exchange from Running then fails and its result is not delivered.
    if (!sent->state.compare_exchange_strong(expected, SendState::Abandoned) &&
        !(expected == SendState::Running &&
          sent->state.compare_exchange_strong(expected, SendState::Abandoned)))
      continue;  // done meanwhile: take the result
    setError(ERROR_TIMEOUT_CODE);
    return false;
  }
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  // No bound; a failure leaves 0.
  SendMessageTimeout(hwnd, message, wParam, lParam, SMTO_NORMAL, UINT(-1), &result);
  return result;
}

bool InSendMessage() { return tInSend > 0; }

int GetMessage(MSG* msg, HWND filter, UINT minMsg, UINT maxMsg) {
  if (!checkFilter(filter)) return -1;
  auto queue = currentQueue();
  Take taken = Take::None;
  MSG local;
  // Without a deadline waitFor returns only with a message, which it removes.
  waitFor(queue, filter, minMsg, maxMsg, std::nullopt, &local, true, &taken);
  if (msg) *msg = local;
  return taken == Take::Quit ? 0 : 1;
}

bool PeekMessage(MSG* msg, HWND filter, UINT minMsg, UINT maxMsg, UINT options) {
  if (!checkFilter(filter)) return false;
  auto queue = currentQueue();
  // A thread that polls with PeekMessage instead of waiting still counts as looking at its queue.
  queue->touch();
  serveSends(queue);
  std::lock_guard lock(queue->mutex);
  MSG local;
  if (takeLocked(*queue, &local, filter, minMsg, maxMsg, (options & PM_REMOVE) != 0) ==
      Take::None)
    return false;
  if (msg) *msg = local;
  return true;
}

LRESULT DispatchMessage(const MSG& msg) {
  // takeLocked sets lParam to 1 for a timer with a callback; the callback is looked up again, so a
  // timer killed between take and dispatch calls nothing. A window timer with a callback never
  // reaches the window procedure.
  if (msg.message == WM_TIMER && msg.lParam != 0) {
    auto queue = currentQueue();
    TIMERPROC callback;
    {
      std::lock_guard lock(queue->mutex);
      for (const auto& timer : queue->timers)
        if (timer.hwnd == msg.hwnd && timer.id == msg.wParam) callback = timer.callback;
    }
    if (callback) callback(msg.hwnd, WM_TIMER, msg.wParam, tickCount());
    return 0;
  }
  // Thread messages have no procedure and answer 0.
  if (msg.hwnd == 0) return 0;
  auto owner = Directory::get().windowOwner(msg.hwnd);
  // Only the owning thread may dispatch to a window.
  if (!owner || owner != currentQueue()) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return callProc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

void PostQuitMessage(int exitCode) {
  auto queue = currentQueue();
  {
    std::lock_guard lock(queue->mutex);
    // Several calls before the quit is taken leave one quit with the last code.
    queue->quitPending = true;
    queue->quitCode = exitCode;
  }
  wake(queue);
}

bool WaitMessage(std::optional<std::chrono::milliseconds> timeout) {
  auto queue = currentQueue();
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  // Filter 0 and any number; the message is left in the queue.
  return waitFor(queue, 0, 0, 0, deadline, nullptr, false, nullptr);
}

bool ProcessPendingMessages() {
  MSG msg;
  while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
    // PeekMessage removed the quit, so it is posted again for the outer GetMessage loop to see.
    if (msg.message == WM_QUIT && msg.hwnd == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    DispatchMessage(msg);
  }
  return true;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC callback) {
  auto queue = currentQueue();
  // A window timer needs a window of the calling thread.
  if (hwnd != 0 && Directory::get().windowOwner(hwnd) != queue) {
    setError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Intervals below 10 ms become 10 ms; 0 or 5 fires every 10 ms.
  auto interval = std::chrono::milliseconds(std::max<UINT>(elapseMs, 10));
  UINT_PTR result = 0;
  {
    std::lock_guard lock(queue->mutex);
    Timer* existing = nullptr;
    // A thread timer with id 0 is always new; with another id it restarts a matching thread timer,
    // and otherwise a new id is made instead of the one given.
    if (hwnd != 0 || id != 0) {
      for (auto& timer : queue->timers)
        if (timer.hwnd == hwnd && timer.id == id) existing = &timer;
    }
    if (!existing) {
      Timer timer;
      timer.hwnd = hwnd;
      timer.id = hwnd != 0 ? id : queue->nextTimerId++;
      queue->timers.push_back(std::move(timer));
      existing = &queue->timers.back();
    }
    existing->interval = interval;
    // Restarting a timer moves its due a full interval from now.
    existing->due = Clock::now() + interval;
    existing->callback = std::move(callback);
    // A window timer with id 0 still returns 1, so the result differs from 0, which means failure.
    result = existing->id != 0 ? existing->id : 1;
  }
  // Wakes the thread so a running wait recomputes its wake-up time.
  wake(queue);
  return result;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  auto queue = currentQueue();
  bool removed = false;
  {
    std::lock_guard lock(queue->mutex);
    // Only the calling thread's timers are searched.
    removed = std::erase_if(queue->timers, [&](const Timer& t) {
                return t.hwnd == hwnd && t.id == id;
              }) != 0;
  }
  if (!removed) {
    setError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  wake(queue);
  return true;
}

std::optional<std::chrono::milliseconds> TimeToNextTimer() {
  auto queue = currentQueue();
  std::lock_guard lock(queue->mutex);
  auto next = nextDueLocked(*queue);
  if (!next) return std::nullopt;
  auto left = *next - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up so a caller sleeping this long does not wake before the timer is due: 2.3 ms left
  // gives 3 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void SetQueueWakeHook(std::function<void()> hook) {
  auto queue = currentQueue();
  // Sets the hook of the calling thread's own queue; retireQueue clears it when the thread ends.
  std::lock_guard lock(queue->mutex);
  queue->wakeHook = std::move(hook);
}

}  // namespace qp::platform
