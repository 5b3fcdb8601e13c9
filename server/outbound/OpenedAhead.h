// A connection opened ahead for the pass's next session.  While a session
// waits for its server, the pass asks for the connection to the host the
// next session will try first (when it already knows that host's
// address).  An opener thread of its own makes it: it starts the TCP
// connect, waits for the greeting, and when the greeting has come whole
// ("220 ...", one line) reads it and answers with HELO.  The session's
// own thread only asks and later takes: the connect's handshake, the wait
// for the greeting and the HELO are off its way, and so off the road of
// every message.  What is said on the connection is what any session says,
// in the same order; the log lines are the session's own.  A one-line
// greeting not yet whole when the opener looked is answered by Greet on
// the pass's thread; one of several lines is read by the session itself.
// One not taken (the next session went elsewhere, or the pass ended) is
// closed, after a QUIT when its server has spoken and not refused.  One
// held longer than kHoldLimit is not handed to its session but closed as
// well: its server may be about to drop it as idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace qp {

// A connection the pass opened ahead, as a session takes it up.
struct TOpenedConnection {
  platform::UniqueFd fd;  // its connect perhaps still under way
  std::string greeting;   // the greeting read already, empty when none was
  bool helloSent = false; // HELO went out after that greeting
};

class TOpenedAhead {
 public:
  // Takes a descriptor given up, to close it; sayQuit: its server was sent
  // HELO and had not answered yet, so it is to be told QUIT first.
  using TCloser = std::function<void(platform::UniqueFd, bool sayQuit)>;
  static constexpr const char* kHello = "HELO Quillpost";
  // The longest the opener waits for a greeting; taking the connection,
  // giving it up or ending the pass ends the wait before.
  static constexpr int kGreetingWaitMs = 60'000;
  // The longest a connection opened ahead is held for its session, from
  // the moment it was asked for.  A busy exchanger lets a silent client go
  // after 10 s (Postfix under stress; others drop idle clients sooner than
  // their usual minutes); half of that leaves the session time to send its
  // first command before the server's patience ends.  A session whose
  // server takes longer than this connects afresh, as before the opener.
  static constexpr std::chrono::milliseconds kHoldLimit{5'000};

  // closer takes the descriptors given up (a close lingers).
  explicit TOpenedAhead(TCloser closer, std::chrono::milliseconds holdLimit = kHoldLimit)
      : closer_(std::move(closer)), holdLimit_(holdLimit) {}
  // Gives up the connection held and joins the opener: its wait ends at
  // once.
  ~TOpenedAhead();
  TOpenedAhead(const TOpenedAhead&) = delete;
  TOpenedAhead& operator=(const TOpenedAhead&) = delete;

  // Asks for a connection to address, which host (as the pass's hosts know
  // it) has, and returns at once; one asked for or open to that host at
  // that address is kept, one to any other is given up.  A connect that
  // fails at once leaves none: the session then connects as it always
  // does, and meets the failure there.
  void Open(const std::string& host, const std::string& address, int port);
  // Answers a greeting "220 ..." that has come whole, and nothing after
  // it, with HELO, when the opener is done and has not; does nothing
  // otherwise (nor a second time).
  void Greet();
  // The connection opened to host at address, or none; one opened to any
  // other, or held past the hold limit, is given up.  The opener's wait
  // for the greeting ends first.
  TOpenedConnection Take(const std::string& host, const std::string& address);
  // Gives up the connection held, if any.
  void Drop();

 private:
  // The opener's loop: one asked-for connection at a time.
  void Run();
  // Connects to address and, unless woken, waits for the greeting and
  // answers it.
  TOpenedConnection Connect(const std::string& address, int port) const;
  // Starts the opener, once; false when no thread can be had.
  bool StartOpener();
  // Waits until the opener is done with what it was asked, its wait for a
  // greeting ended; the connection is then this thread's.
  void Settle();

  TCloser closer_;
  std::chrono::milliseconds holdLimit_;
  std::chrono::steady_clock::time_point askedAt_;  // when the connection held was asked for
  std::string host_;
  std::string address_;
  int port_ = 0;
  TOpenedConnection opened_;  // the opener's while busy_
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;  // a connection asked for and not yet made and greeted
  bool ending_ = false;
  bool noOpener_ = false;  // no thread could be had: the pass connects itself
  platform::UniqueFd wake_;  // an eventfd: ends the opener's wait
  std::thread opener_;
};

}  // namespace qp
