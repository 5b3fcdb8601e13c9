// RETR and TOP data streamed from a stored message file.
#include "server/pop3/PopMessageText.h"

#include <string>

#include "mail/TransmissionText.h"
#include "server/pop3/PopSession.h"

namespace qp {
namespace {

constexpr std::string_view kEndLine = ".\r\n";

}  // namespace

std::size_t TTopCut::Scan(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    ++lineLength_;
    if (piece[i] != '\n') continue;
    // Normalised text: every line ends in CR LF, so "\r\n" alone is empty.
    const bool empty = lineLength_ == 2;
    lineLength_ = 0;
    if (inHeader_) {
      if (!empty) continue;
      inHeader_ = false;
      if (left_ == 0) return i + 1;
    } else if (--left_ == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

void SendStoredMessage(TQelSocket& socket, std::istream& file, int topLines) {
  TTopCut cut(topLines);
  // Gathered into blocks: a short message and its end line leave in one
  // send.
  std::string pending;
  auto flush = [&] {
    socket.SendString(pending);
    pending.clear();
    return socket.Connected();
  };
  StreamNormalized(file, [&](std::string_view piece, bool last) {
    if (topLines >= 0) {
      // The end line of the last piece is not a body line.
      const std::string_view text = last ? piece.substr(0, piece.size() - kEndLine.size()) : piece;
      const std::size_t stop = cut.Scan(text);
      if (stop != std::string_view::npos) {
        pending.append(text.substr(0, stop));
        pending.append(kEndLine);
        flush();
        return false;
      }
    }
    pending.append(piece);
    if (last || pending.size() >= kTransmissionBlock) return flush();
    return true;
  });
  // 10060: the client took nothing within the idle limit.
  if (!socket.Connected()) throw EPOPError("connection lost (" + std::to_string(socket.LastError()) + ")");
}

}  // namespace qp
