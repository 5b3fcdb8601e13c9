// The local POP3 server: how the network's mail clients collect the mail
// stored for their mailboxes.  A listener on the "POP Listener Port" starts
// one session thread per connection; a session checks the login against
// DIREC.DBF (creating the mailbox at its first login when "Login Auto
// Create" is 1), lists the mailbox's new incoming records of MESSAGES.DBF,
// serves their message files (composing a missing one from its record) and,
// only when the client ends the session with QUIT, removes the records and
// files of the messages it deleted before it answers.  The listener keeps each mailbox's last
// listing for the next login while the store is unchanged
// (PopListingCache.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace qp {

// How long a session waits for the first byte of a command before it drops
// a silent client, and how long a line that arrives in pieces may take.
// The idle limit also bounds a reply that the client does not take.
inline constexpr int kPopIdleSeconds = 300;
inline constexpr int kPopLineSeconds = 300;

// The idle limit of a session; QP_TEST_POP_IDLE_SECONDS shortens it for
// tests (server/host/SessionLimits.h).
int PopIdleSeconds();
// How long QUIT waits for each record it removes while another user holds
// it locked; QP_TEST_POP_COMMIT_LOCK_SECONDS shortens it for tests.
inline constexpr int kPopCommitLockSeconds = 10;
int PopCommitLockSeconds();
// A command line longer than this is refused and ends the session.
inline constexpr std::size_t kPopMaxLineLength = 4096;

// Clears the POP stop flag and starts a listener on a new thread.
void StartPOPServer();
// Sets the POP stop flag and returns at once.
void StopPOPServer();
// After StopPOPServer: closes the sessions' connections and waits, at most
// grace, until the listeners and sessions have ended; true when they have.
bool JoinPOPServer(std::chrono::milliseconds grace);

}  // namespace qp
