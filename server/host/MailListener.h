// The listener shared by the SMTP and the POP3 server, and the owner of
// such a server's threads: a listener listens on a port of all local
// addresses, starts one session thread per accepted connection in its
// server's session set and ends when its server's stop flag is set.
//
// The stop flag is looked at before each accept and, while no client comes,
// every few hundred milliseconds, so a stop frees the port at once.  The
// running flag is set once the listener listens and cleared when the last
// listener of the server ends; a listener whose port cannot be bound (for
// example it is in use) ends at once without logging.  The queue of
// connections waiting to be accepted holds 128, so a burst of clients
// connecting at once is not turned away.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qp {

class TSessionSet;

struct MailListenerFlags {
  std::atomic<bool>& stopRequest;
  std::atomic<bool>& running;
  std::atomic<int>& liveListeners;
};

// The listeners and sessions of one mail server, owned by its set; the
// server's stop flag is set when the object goes, before its threads are
// joined.
class TMailServerThreads {
 public:
  TMailServerThreads(std::string name, std::string logKind, std::atomic<bool>& stopRequest,
                     std::atomic<bool>& running);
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
  std::atomic<bool>& stopRequest_;
  std::atomic<bool>& running_;
  std::atomic<int> liveListeners_{0};
  std::unique_ptr<TSessionSet> threads_;
};

// Runs the listener on port until the stop flag is set or an accept fails;
// each accepted handle is passed by value to session on a new thread of
// sessions.
void RunMailListener(int port, const MailListenerFlags& flags, TSessionSet& sessions,
                     const std::function<void(int handle)>& session);

}  // namespace qp
