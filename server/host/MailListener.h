// The listener shared by the SMTP and the POP3 server, and the owner of
// such a server's threads: a listener listens on a port of all local
// addresses, starts one session thread per accepted connection in its
// server's session set and ends when its server's stop flag is set.
//
// The stop flag is looked at before each accept and, while no client comes,
// every few hundred milliseconds, so a stop frees the port at once.  The
// running flag is set once the listener listens and cleared when the last
// listener of the server ends.  A listener whose port cannot be bound (for
// example it is in use) says so in its server's log and on standard error
// and ends at once, so the server is seen not to run.  An accept that fails
// (out of file descriptors) is logged and tried again after a wait (see
// AcceptLoop.h): the listener lives.  The queue of connections waiting to
// be accepted holds 128, so a burst of clients connecting at once is not
// turned away.
//
// A listener serves at most kMaxSessionsPerListener sessions at once: each
// session is a thread with its own stack, and a crowd of idle connections
// must not take the machine's memory.  A connection past the bound gets
// the server's busy line ("421 ..." for SMTP) and is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qp {

class TSessionSet;

// Sessions a listener serves at once.
inline constexpr int kMaxSessionsPerListener = 200;

// The line a connection past the session bound gets before it is closed.
inline constexpr const char* kSmtpBusyLine = "421 Too many sessions, closing connection";

struct MailListenerFlags {
  std::atomic<bool>& stopRequest;
  std::atomic<bool>& running;
  std::atomic<int>& liveListeners;
  const std::string& name;     // "SMTP server", for the log
  const std::string& logKind;  // its daily log
  const std::string& busyLine;
};

// The listeners and sessions of one mail server, owned by its set; the
// server's stop flag is set when the object goes, before its threads are
// joined.
class TMailServerThreads {
 public:
  TMailServerThreads(std::string name, std::string logKind, std::atomic<bool>& stopRequest,
                     std::atomic<bool>& running, std::string busyLine = kSmtpBusyLine);
  ~TMailServerThreads();
  TMailServerThreads(const TMailServerThreads&) = delete;
  TMailServerThreads& operator=(const TMailServerThreads&) = delete;

  // Clears the stop flag and starts a listener on a new thread; it listens
  // on port() and runs session for each accepted handle.
  void Start(std::function<int()> port, std::function<void(int handle)> session);
  // After the stop: closes the sessions' connections and waits, at most
  // grace, until the listeners and sessions have ended.
  bool Join(std::chrono::milliseconds grace);

 private:
  std::string name_;
  std::string logKind_;
  std::string busyLine_;
  std::atomic<bool>& stopRequest_;
  std::atomic<bool>& running_;
  std::atomic<int> liveListeners_{0};
  std::unique_ptr<TSessionSet> threads_;
};

// Runs the listener on port until the stop flag is set or the listening
// socket fails; each accepted handle is passed by value to session on a
// new thread of sessions.
void RunMailListener(int port, const MailListenerFlags& flags, TSessionSet& sessions,
                     const std::function<void(int handle)>& session);

}  // namespace qp
