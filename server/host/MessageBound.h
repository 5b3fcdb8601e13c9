// The largest message the post office takes in: from a local client over
// SMTP, and from a provider's mailbox when no bound of its own is set.
// Counted in bytes as sent, from the first byte of the data through the
// end mark.  Postfix's default bound, which keeps a session's memory small
// while it parses and stores a message.
#pragma once

#include <cstdint>

namespace qp {

inline constexpr std::uint64_t kSmtpMaxMessageBytes = 10'240'000;

}  // namespace qp
