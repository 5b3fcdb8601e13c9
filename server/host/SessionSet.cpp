// Threads of a server, kept until they are joined.
#include "server/host/SessionSet.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/LogWriter.h"
#include "base/ErrorLog.h"

namespace qp {

struct TSessionSet::State {
  struct Entry {
    std::thread thread;
    int closeHandle = -1;  // duplicate of the session's handle; -1 for none
    bool session = false;  // started with a connection
    bool ended = false;
  };

  ~State() {
    for (Entry& entry : entries)
      if (entry.closeHandle >= 0) ::close(entry.closeHandle);
  }

  // Joins and forgets the threads that have ended; lock held.
  void reap() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->ended || !it->thread.joinable()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = entries.erase(it);
    }
  }

  int live(bool sessionsOnly = false) const {
    int count = 0;
    for (const Entry& entry : entries)
      count += entry.ended || (sessionsOnly && !entry.session) ? 0 : 1;
    return count;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::list<Entry> entries;
  bool closing = false;
};

TSessionSet::TSessionSet(std::string name, std::string logKind)
    : name_(std::move(name)), logKind_(std::move(logKind)), state_(std::make_shared<State>()) {}

TSessionSet::~TSessionSet() {
  CloseAll();
  if (JoinAll(kLastWait)) return;
  std::lock_guard guard(state_->lock);
  int left = 0;
  for (State::Entry& entry : state_->entries) {
    if (!entry.thread.joinable()) continue;
    entry.thread.detach();
    ++left;
  }
  WriteLog(logKind_, name_ + ": " + std::to_string(left) +
                         " thread(s) still running at the process end, left to it");
}

void TSessionSet::Start(std::function<void()> body) { start(-1, std::move(body)); }

void TSessionSet::StartSession(int handle, std::function<void(int handle)> session) {
  start(handle, [session = std::move(session), handle] { session(handle); });
}

void TSessionSet::start(int handle, std::function<void()> body) {
  std::lock_guard guard(state_->lock);
  state_->reap();
  State::Entry& entry = state_->entries.emplace_back();
  entry.session = handle >= 0;
  if (handle >= 0) {
    entry.closeHandle = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (state_->closing && entry.closeHandle >= 0) ::shutdown(entry.closeHandle, SHUT_RDWR);
  }
  // The thread marks its end under the lock, which is held until its entry
  // holds it.
  std::string what = name_ + ": a thread ended by an error";
  try {
    entry.thread = std::thread([state = state_, &entry, body = std::move(body), what, kind = logKind_] {
      RunLogged(kind, what, body);
      std::lock_guard ended(state->lock);
      entry.ended = true;
      // The client sees the connection end once the session has closed it
      // and this duplicate is gone.
      if (entry.closeHandle >= 0) ::close(entry.closeHandle);
      entry.closeHandle = -1;
      state->changed.notify_all();
    });
  } catch (...) {
    // No thread: the connection it was for is closed, nothing is kept.
    if (entry.closeHandle >= 0) ::close(entry.closeHandle);
    if (handle >= 0) ::close(handle);
    state_->entries.pop_back();
    throw;
  }
}

void TSessionSet::CloseAll() {
  std::lock_guard guard(state_->lock);
  state_->closing = true;
  for (State::Entry& entry : state_->entries)
    if (!entry.ended && entry.closeHandle >= 0) ::shutdown(entry.closeHandle, SHUT_RDWR);
}

void TSessionSet::Reopen() {
  std::lock_guard guard(state_->lock);
  state_->closing = false;
}

bool TSessionSet::JoinAll(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->lock);
  bool allEnded = state_->changed.wait_for(lock, grace, [&] { return state_->live() == 0; });
  state_->reap();
  return allEnded;
}

int TSessionSet::LiveCount() const {
  std::lock_guard guard(state_->lock);
  return state_->live();
}

int TSessionSet::LiveSessions() const {
  std::lock_guard guard(state_->lock);
  return state_->live(true);
}

}  // namespace qp
