// A connection opened ahead for the pass's next session.  While a session
// waits for its server to take the message, the pass starts the TCP
// connect to the host the next session will try first (when the pass
// already knows that host's address); the next session then finds the
// connection made and the greeting waiting, and saves two round trips.
// Nothing is said on it before the session takes it up, so its log lines
// and its dialogue are those of any session.  One not taken (the next
// session went elsewhere, or the pass ended) is closed, after a QUIT
// when its server has greeted.
#pragma once

#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace qp {

class TOpenedAhead {
 public:
  using TCloser = std::function<void(platform::UniqueFd)>;

  // closer takes the descriptors given up (a close lingers).
  explicit TOpenedAhead(TCloser closer) : closer_(std::move(closer)) {}
  ~TOpenedAhead() { Drop(); }
  TOpenedAhead(const TOpenedAhead&) = delete;
  TOpenedAhead& operator=(const TOpenedAhead&) = delete;

  // Starts a connect to address, which host (as the pass's hosts know it)
  // has; one already open to that host at that address is kept, one to any
  // other is given up.
  void Open(const std::string& host, const std::string& address, int port);
  // The connection opened to host at address (its connect perhaps still
  // under way), or none; one opened to any other is given up.
  platform::UniqueFd Take(const std::string& host, const std::string& address);
  // Gives up the connection held, if any.
  void Drop();

 private:
  TCloser closer_;
  std::string host_;
  std::string address_;
  platform::UniqueFd fd_;
};

}  // namespace qp
