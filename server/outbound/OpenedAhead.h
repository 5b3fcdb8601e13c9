// A connection opened ahead for the pass's next session.  While a session
// waits for its server to take the message, the pass starts the TCP
// connect to the host the next session will try first (when the pass
// already knows that host's address); as soon as a greeting has come whole
// ("220 ...", one line) it is read and answered with HELO (the pass looks
// before the message's text goes out and once the session has ended).  The next session then finds the connection made and the
// answer to its HELO on the way: the round trips of the connect, the
// greeting and HELO are off the road of every message.  What is said on
// the connection is what any session says, in the same order; the log
// lines are the session's own.  One not taken (the next session went
// elsewhere, or the pass ended) is closed, after a QUIT when its server
// has answered.
#pragma once

#include <functional>
#include <string>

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
  using TCloser = std::function<void(platform::UniqueFd)>;
  static constexpr const char* kHello = "HELO Quillpost";

  // closer takes the descriptors given up (a close lingers).
  explicit TOpenedAhead(TCloser closer) : closer_(std::move(closer)) {}
  ~TOpenedAhead() { Drop(); }
  TOpenedAhead(const TOpenedAhead&) = delete;
  TOpenedAhead& operator=(const TOpenedAhead&) = delete;

  // Starts a connect to address, which host (as the pass's hosts know it)
  // has; one already open to that host at that address is kept, one to any
  // other is given up.  A connect that fails at once leaves none: the
  // session then connects as it always does, and meets the failure there.
  void Open(const std::string& host, const std::string& address, int port);
  // Answers a greeting "220 ..." that has come whole, and nothing after
  // it, with HELO; does nothing otherwise (nor a second time).
  void Greet();
  // The connection opened to host at address, or none; one opened to any
  // other is given up.
  TOpenedConnection Take(const std::string& host, const std::string& address);
  // Gives up the connection held, if any.
  void Drop();

 private:
  TCloser closer_;
  std::string host_;
  std::string address_;
  TOpenedConnection opened_;
};

}  // namespace qp
