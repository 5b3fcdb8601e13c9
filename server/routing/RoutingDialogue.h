// The SMTP dialogue that hands one stored copy to the routing server over a
// connected socket: greeting, HELO, MAIL FROM, RCPT TO, DATA and the end of
// data, each reply read whole (every line of a multi-line reply) and
// classed by its code.
//
// A reply code that a step lists as an error closes the connection with
// that step's error text.  A reply that is neither expected nor listed ends
// the attempt at once with QUIT, instead of leaving the storing thread to
// wait out the next step; it is reported with the text that step's silence
// gives (for a refused recipient, the recipient error), so the log reads as
// it always did.
#pragma once

#include <optional>
#include <string>

namespace qp {

class TQelSocket;

// How long each step waits for its reply line to be completed, in seconds.
// The defaults are the routing relay's; tests shorten them.
struct TRoutingWaits {
  int greeting = 60;
  int helo = 360;
  int mail = 360;
  int recipient = 60;
  int data = 60;
  int endOfData = 60;
};

struct TRoutingCopy {
  std::string sender;        // MAIL FROM
  std::string recipient;     // RCPT TO, as it is sent
  std::string messageFile;   // the copy's message file (may be missing)
};

// Runs the dialogue on socket; the error text of a failed attempt (empty
// when the attempt ended without one to log), nothing when the copy was
// accepted.  The socket is closed either way.
std::optional<std::string> RunRoutingDialogue(TQelSocket& socket, const TRoutingCopy& copy,
                                              const TRoutingWaits& waits);

// The message text as it goes out after DATA: the file without a first
// line that is an envelope line ("Return-Path:" or an mbox "From "),
// ended by exactly one end-of-data mark.  The file itself is not changed.
std::string RoutedMessageText(const std::string& fileText);

}  // namespace qp
