// The local SMTP server: where the network's mail clients (and the
// incoming-fax service) hand in their mail.  A listener on the "SMTP
// Listener Port" starts one session thread per connection, at most
// kMaxSessionsPerListener at once (see server/host/MailListener.h); a
// session speaks the post office's small SMTP dialect (HELO, MAIL FROM:,
// RCPT TO:, DATA, RSET, QUIT and NOOP), classes each recipient as a local
// mailbox, an Internet address or a fax recipient, and stores each message
// as one outgoing record of MESSAGES.DBF with its spool file in SMTPFiles/.
// It delivers nothing itself: local delivery and outbound delivery take it
// from there.
//
// A message is acknowledged ("250 OK") only once its spool file, its
// attachment files and its record are on disk; when they cannot be written
// the client gets a 4xx reply (452 for a full disk) and may send again.  A
// message over kSmtpMaxMessageBytes (server/host/MessageBound.h) gets
// 552 and is not stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "mail/Message.h"

namespace qp {

// How long a session waits for the first byte of a command before it drops
// a silent client, and how long a line that arrives in pieces may take.
// The idle limit also bounds a reply that the client does not take: a
// client that stops reading is dropped after it as well.
inline constexpr int kSmtpIdleSeconds = 300;
inline constexpr int kSmtpLineSeconds = 300;
// The receive time-out of the data phase; it then holds for the session.
inline constexpr int kSmtpDataSeconds = 120;
// The data of one message must end within this, however steadily it comes
// (twelve idle limits: an hour, which a message of the size bound passes
// at under 3 KB/s).  A client that trickles it is dropped.
inline constexpr int kSmtpDataTotalSeconds = 12 * kSmtpIdleSeconds;

// The idle limit and the data's whole deadline of a session:
// QP_TEST_SMTP_IDLE_SECONDS and QP_TEST_SMTP_DATA_SECONDS shorten them for
// tests (server/host/SessionLimits.h).
int SmtpIdleSeconds();
int SmtpDataTotalSeconds();
// A command line longer than this is refused and ends the session.
inline constexpr std::size_t kSmtpMaxLineLength = 4096;
// Counted refusals allowed before the next one closes the connection.
inline constexpr int kSmtpRefusalLimit = 10;

// Clears the SMTP stop flag and starts a listener on a new thread.
void StartSMTPServer();
// Sets the SMTP stop flag and returns at once.
void StopSMTPServer();
// After StopSMTPServer: closes the sessions' connections and waits, at most
// grace, until the listeners and sessions have ended; true when they have.
bool JoinSMTPServer(std::chrono::milliseconds grace);

// Which list of the parsed message names the recipient: "Main" (To), "CC"
// or "BCC" with the entry's index, the first entry whose address equals
// the recipient without regard to letter case; "Main" with -1 when none.
std::string FindRecipientList(const TmsMessage& message, const std::string& address, int& index);

}  // namespace qp
