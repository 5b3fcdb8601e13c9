// The data phase of an SMTP session: the message goes from the socket into
// its spool file as it arrives, never held whole in memory.
//
// The data ends only at CR LF "." CR LF (the CR LF that ended the DATA
// command counts, so "." alone on the first line is an empty message); a
// bare CR or LF, or a "." line ended any other way, is text.  The receiver
// peeks at what the socket holds and takes only the bytes up to and with
// the end mark, so whatever the client sent behind it (a QUIT, the next
// MAIL FROM:) stays in the socket for the command loop.
//
// The spool file is written once: the data goes through the
// transmission-form normaliser (mail/TransmissionText.h), the header
// section (trace block included) is gathered until its blank line,
// rewritten by the session's header edit and written, then the rest goes
// through in the chunks in which it arrives.  The stored file keeps the
// transmission form: its end line is written, dot-stuffed lines are not
// undone, and lines the client ended with a bare CR or LF are stored as
// lines ended by CR LF (stuffed when they begin with ".").  A message longer
// than the bound is read to its end but not stored, and so is one whose
// spool file could not be written: in both cases the session answers
// after the end mark and stays in step with the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/QelSocket.h"
#include "mail/TransmissionText.h"
#include "server/host/MessageBound.h"

namespace qp {

// The header section is looked at for the header edit up to this size; a
// longer one is cut at its last whole line and the rest taken as it is.
inline constexpr std::size_t kSmtpMaxHeaderBytes = 1 << 20;

struct TDataOutcome {
  enum class Kind {
    kReceived,     // the end mark came and the spool file holds the message
    kTooLarge,     // the end mark came after more than the bound
    kWriteFailed,  // the end mark came but the spool file could not be written
    kLost,         // the connection was lost, timed out or aborted
    kExpired,      // the data did not end within the whole deadline
  };
  Kind kind = Kind::kLost;
  int writeError = 0;  // errno of the failed write (kWriteFailed)
  std::uint64_t bytes = 0;
};

class TSmtpDataReceiver {
 public:
  using HeaderEdit = std::function<std::string(std::string_view header)>;

  // trace: the trace block that opens the spool file; edit: turns the
  // header section (trace block and the client's header lines, without the
  // blank line) into the text to store.
  TSmtpDataReceiver(TQelSocket& socket, int spoolFd, std::string trace, HeaderEdit edit,
                    std::uint64_t maxBytes = kSmtpMaxMessageBytes);

  // Receives until the end mark; each wait for bytes is bounded by
  // timeoutSeconds, and the whole of the data by totalSeconds.
  TDataOutcome Receive(int timeoutSeconds, int totalSeconds);

 private:
  // The length of chunk up to and with the end mark; npos when the chunk
  // does not complete it.  Carries the match across chunks.
  std::size_t ScanForEnd(std::string_view chunk);
  void Take(std::string_view chunk, bool ended);
  void FinishHeader(std::size_t headerEnd, std::size_t restStart);
  void Write(std::string_view bytes);

  TQelSocket& socket_;
  int spoolFd_;
  std::string header_;  // the trace block, then the client's header lines
  std::size_t traceSize_;
  HeaderEdit edit_;
  TTransmissionNormalizer normalizer_;
  std::uint64_t maxBytes_;
  int matched_ = 2;  // the CR LF of the DATA line
  bool headerDone_ = false;
  TDataOutcome outcome_;
};

}  // namespace qp
