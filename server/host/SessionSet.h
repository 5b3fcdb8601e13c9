// The owner of a server's threads: its listeners and one thread per
// session.  Nothing a server starts runs detached: every thread is kept
// here, a thread that has ended is joined when the next one starts, and
// at shutdown the host closes the sessions' connections and joins the
// threads within its grace period.
//
// Closing a session's connection is a shutdown of its socket through a
// duplicate of the accepted handle that the set keeps: the session's reads
// end as if the client had gone, the session ends on its own path, and the
// handle the session closes can never be mistaken for another file opened
// since.  The duplicate goes when the session's thread ends, so the client
// sees the connection end once the session has closed it and ended.  Each thread holds a share of the set's state, so a thread that
// outlives its set (one that did not end within the grace while the
// process ends) still finds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qp {

class TSessionSet {
 public:
  static constexpr std::chrono::milliseconds kLastWait{1000};

  // name and logKind say whose threads these are in the log line of a
  // thread that was left running.
  TSessionSet(std::string name, std::string logKind);
  // Closes every session and joins every thread within kLastWait (the
  // host's shutdown has given them its grace period before); a thread still
  // running then is left to the process end and logged.
  ~TSessionSet();
  TSessionSet(const TSessionSet&) = delete;
  TSessionSet& operator=(const TSessionSet&) = delete;

  // Runs body on a new thread of the set.
  void Start(std::function<void()> body);
  // Runs session(handle) on a new thread of the set; CloseAll ends its
  // connection.  Either raises std::system_error when no thread can be
  // started (a session's handle is then closed).
  void StartSession(int handle, std::function<void(int handle)> session);

  // Shuts down the connection of every live session, and of every session
  // started from now on until Reopen.
  void CloseAll();
  // Lets sessions started from now on run (after a stop and a new start).
  void Reopen();
  // Waits, at most grace in all, until every thread has ended and joins
  // those that did; true when all did (the others stay in the set).
  bool JoinAll(std::chrono::milliseconds grace);

  // The threads started and not yet seen ended.
  int LiveCount() const;
  // Of those, the sessions (threads started with a connection).
  int LiveSessions() const;

 private:
  struct State;
  void start(int handle, std::function<void()> body);

  std::string name_;
  std::string logKind_;
  std::shared_ptr<State> state_;
};

}  // namespace qp
