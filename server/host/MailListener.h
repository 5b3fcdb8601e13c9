// The listener shared by the SMTP and the POP3 server: listens on a port of
// all local addresses, starts one session thread per accepted connection in
// its server's session set and ends when its server's stop flag is set.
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
#include <functional>

namespace qp {

class TSessionSet;

struct MailListenerFlags {
  std::atomic<bool>& stopRequest;
  std::atomic<bool>& running;
  std::atomic<int>& liveListeners;
};

// Runs the listener on port until the stop flag is set or an accept fails;
// each accepted handle is passed by value to session on a new thread of
// sessions.
void RunMailListener(int port, const MailListenerFlags& flags, TSessionSet& sessions,
                     const std::function<void(int handle)>& session);

}  // namespace qp
