// TQelSocket: the small blocking TCP/UDP socket of the system's own protocol
// code (the SMTP, POP3 and admin listeners and sessions, the outbound SMTP
// client, the remote POP3 client, routing and the applet's admin client).
//
// It reads CR LF terminated lines, reads a whole message up to its
// end-of-data line into a stream or a file, and sends lines and stored
// message files.  A socket made by Connect (TCP) reads ahead: it receives
// what has arrived in blocks and keeps what a read did not take for the
// next one, so a reply costs one receive however it is split into lines;
// its descriptor is then never to be read directly.  An accepted socket
// (Attach) peeks and takes only the bytes each read uses, so that a
// session's own code may read the descriptor between its reads.  IPv4 only.  Error numbers are Winsock numbers
// (platform/WinsockErrors.h), so that messages read as they always did:
// a refused connect raises ESocketError("10061").
//
// Time-outs: a socket made by Connect carries its connect time-out as its
// receive time-out and as its send time-out; an accepted socket has neither
// (a read or a send waits as long as it takes) until ReadToStream/ReadToFile
// or SetReceiveTimeout, and SetSendTimeout, give it one, which then holds
// for every later read or send.  The send time-out bounds a send that makes
// no progress: a peer that takes no byte of it for that long ends it, the
// socket is closed and LastError() is 10060 (WSAETIMEDOUT).  The Seconds of
// WaitForLine bound the completion of a line that arrives in pieces; the
// abort flag (or the stop flag given by SetStopFlag) ends every wait, sends
// included, within 100 ms.  A line longer than kMaxLineLength is not collected:
// the socket is closed, LineTooLong() is set and the read reports no line.
//
// An object belongs to one thread; only the abort flag may be set from
// another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "platform/UniqueFd.h"

namespace qp {

// Every failure of the socket class: a failed connect carries the Winsock
// error number in decimal as its message.
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

// A wait that ran out of time.
class ETimedOutError : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

// The host entry of a name: its official name and its IPv4 addresses in
// dotted form.
struct THostEnt {
  std::string Name;
  std::vector<std::string> Addresses;
};

class TQelSocket {
 public:
  // One peek of an accepted socket takes at most this many bytes.
  static constexpr std::size_t kReceiveBufferSize = 250;
  // One receive of a socket that reads ahead takes at most this many.
  static constexpr std::size_t kReadAheadSize = 16 * 1024;
  // A line longer than this (without its CR LF) is refused.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;
  // Blocks of SendFile and SendFileTop: large, so that a message goes out
  // in few sends.
  static constexpr std::size_t kSendBlockSize = 64 * 1024;

  // No handle (-1), not connected, last error 0, fatal errors on.
  TQelSocket();
  ~TQelSocket();  // closes a handle that is still open
  TQelSocket(const TQelSocket&) = delete;
  TQelSocket& operator=(const TQelSocket&) = delete;

  // Connects to Host (dotted address or a name; its first IPv4 address) on
  // Port, over UDP or TCP.  Linger 1 second, keep-alive off, address reuse
  // on; Timeout seconds bound the connect and become the receive time-out.
  // A failed connect raises ESocketError whose message is the Winsock error
  // number; a socket that cannot be created returns false with the error
  // recorded.
  bool Connect(const std::string& Host, int Port, bool UDP, int Timeout);
  // Connect of TCP in two steps, for a caller that opens a connection ahead
  // of its use: StartConnect makes the socket and starts its connect to a
  // dotted Address without waiting (no descriptor when it failed at once);
  // CompleteConnect takes that descriptor over and waits for the connect
  // as Connect does, Timeout seconds from now, raising what Connect raises.
  static platform::UniqueFd StartConnect(const std::string& Address, int Port);
  void CompleteConnect(platform::UniqueFd Fd, int Timeout);

  // Host (dotted address or a name) as Connect finds it: its first IPv4
  // address as a dotted text in Address.  Returns 0, or the Winsock error
  // of a name that cannot be looked up (11001 for a name not known).
  static int ResolveAddress(const std::string& Host, std::string& Address);

  // Binds to Port on all local addresses and, for TCP, listens with a
  // backlog of 5 (a UDP socket is then read directly).
  // A failed bind or listen records the error, closes and returns false.
  bool Listen(int Port, bool UDP);

  // Waits for a connection and returns its handle (-1 on failure, error
  // recorded; -1 as well when the abort flag is set while waiting).  The
  // peer's dotted address is recorded.  The caller owns the handle and
  // normally gives it to Attach of a session's socket.
  int Accept();

  // Takes over an accepted handle; the object becomes connected.
  void Attach(int Handle, bool FatalErrors);

  // Closes the socket when it has one; not connected, handle -1.
  void Close();
  // Gives up the descriptor without closing it, for the caller to close
  // (a lingering close may then wait elsewhere); -1 when there is none.
  // The object is left as Close leaves it.
  int Detach();

  // Sends the whole of S while connected.  A send that fails, runs past the
  // send time-out without progress or is aborted closes the socket (the
  // error recorded: 10060 for the time-out, 10004 for the abort).
  void SendString(std::string_view S);
  // S followed by CR LF.
  void SendLine(std::string_view S);
  // The file as it is, in blocks of kSendBlockSize.  ESocketError when the
  // file cannot be opened.
  void SendFile(const std::string& FileName);
  // A stored message as a POP3 RETR/TOP reply or an SMTP DATA body, sent as
  // stored (no dot-stuffing):
  //   N < 0: the whole file, then "\r\n.\r\n" unless it already ends so;
  //   N = 0: the header through its blank line, then ".\r\n";
  //   N > 0: the header, its blank line and the first N body lines (a line
  //          ends with LF), then ".\r\n"; a body of N lines or fewer is sent
  //          as for N < 0.
  // A file without a blank line after its header is sent as for N < 0.
  void SendFileTop(const std::string& FileName, int N);
  // SendFileTop on a file the caller opened already.
  void SendStreamTop(std::istream& file, int N);
  // A whole message held in memory, as SendFileTop sends a file with N < 0
  // (the end-of-data mark added unless Text already ends with it), in one
  // send: a short message and its mark leave in one segment.
  void SendMessageText(std::string Text);

  // Takes one CR LF terminated line (without the CR LF) into Line; true when
  // a whole line was taken.  False when the connection was lost or closed
  // (Line may then hold a partial text), on a receive time-out, on a line
  // over kMaxLineLength, or (fatal errors off) when nothing is waiting.
  bool ReadLine(std::string& Line);

  // Waits up to Seconds, counted from the arrival of its first piece, for
  // the completion of a line; the first byte is waited for as the socket's
  // receive time-out says.  True with the whole
  // line; false when the time ran out (Line holds the partial text), the
  // abort flag was set, or the connection was lost.  Seconds below 1 give
  // false at once.
  bool WaitForLine(std::string& Line, int Seconds);
  // The same, the line (its first byte included) also whole by Deadline,
  // however it trickles in: a reply of several lines is bounded as one.
  bool WaitForLineBy(std::string& Line, int Seconds, std::chrono::steady_clock::time_point Deadline);
  // The same wait; returns the text gathered (whole or partial), which is
  // also kept as LastLine().
  std::string WaitLine(int Seconds);
  // Waits up to Seconds, counted from now, for a whole line, its first byte
  // included: a peer that sends a line a byte at a time cannot stretch the
  // wait.  False as WaitForLine gives it; a line that is not whole in time
  // closes the socket (error 10060).
  bool WaitForWholeLine(std::string& Line, int Seconds);

  // Receives the data of a multi-line reply into Stream (or into the file,
  // created anew) up to its end: CR LF "." CR LF, where the CR LF may be
  // the one that ended the reply line.  The bytes up to the mark are
  // written, the mark too; what follows it stays unread.  Timeout seconds
  // (above 900 taken as 9) become the socket's receive time-out and bound
  // each receive; the reply as a whole must also keep the rate floor of
  // TTransferPace over every span of Timeout seconds.  True when
  // the mark was seen; false when the peer closed or a receive failed or
  // timed out.  ReadToFile raises ESocketError "Error creating file: <name>"
  // when the file cannot be made.  MaxBytes (0: none) bounds the bytes
  // taken, mark included: a reply that would pass it ends the read with
  // false and TooLarge() set, nothing over the bound written, the rest of
  // the reply left unread (the dialogue is then out of step).  A write to
  // the stream or file that fails (a full disk) ends the read with false
  // and WriteError() set, the rest of the reply left unread as well.
  bool ReadToStream(std::ostream& Stream, int Timeout, std::uint64_t MaxBytes = 0);
  bool ReadToFile(const std::string& FileName, int Timeout, std::uint64_t MaxBytes = 0);

  // Gives the socket a receive time-out of Seconds (0: none) for every
  // later read; servers use it to bound a client that sends nothing.
  void SetReceiveTimeout(int Seconds);
  // Gives the socket a send time-out of Seconds (0: none) for every later
  // send; a peer that stops reading cannot hold the sender longer.
  void SetSendTimeout(int Seconds);

  // This machine's host name (at most 100 characters) and its host entry.
  static std::string LocalHostName();
  static THostEnt LocalHostEnt();

  int Handle() const { return handle_; }
  bool Connected() const { return connected_; }
  int LastError() const { return lastError_; }
  long LastCount() const { return lastCount_; }
  const std::string& LastLine() const { return lastLine_; }
  const std::string& PeerAddress() const { return peerAddress_; }
  bool FatalErrors() const { return fatalErrors_; }
  void SetFatalErrors(bool On) { fatalErrors_ = On; }
  // Set by the owner (from any thread): line waits, sends and Accept end at
  // once.
  void SetAbort(bool On) { abort_.store(On); }
  // A flag outside the socket (a server's stop request, which outlives the
  // socket) that ends the socket's waits as the abort flag does while it is
  // set; nullptr for none.
  void SetStopFlag(const std::atomic<bool>* Flag) { stopFlag_ = Flag; }
  bool Aborted() const { return abort_.load() || (stopFlag_ != nullptr && stopFlag_->load()); }
  // The last read refused a line over kMaxLineLength.
  bool LineTooLong() const { return lineTooLong_; }
  // The last ReadToFile stopped at its MaxBytes.
  bool TooLarge() const { return tooLarge_; }
  // The system error number of the write that ended the last
  // ReadToStream/ReadToFile (ENOSPC for a full disk); 0 when none failed.
  int WriteError() const { return writeError_; }
  // The port the socket is bound to locally (0 when none).
  int LocalPort() const;
  // The receive time-out in seconds (0: none).
  int ReceiveTimeout() const { return receiveTimeout_; }
  // The send time-out in seconds (0: none).
  int SendTimeout() const { return sendTimeout_; }

 private:
  using Clock = std::chrono::steady_clock;

  enum class WaitResult { kReady, kTimedOut, kAborted, kError };
  enum class Arrival { kBytes, kTimedOut, kAborted, kFailed };

  Arrival arrived(Clock::time_point deadline, std::string_view& Bytes);
  bool take(std::size_t Count);
  bool readLineUntil(std::string& Line, Clock::duration pieceBound, Clock::time_point lineDeadline = Clock::time_point::max());
  bool readableNow() const;
  bool readToSink(std::ostream& Stream, int Timeout, std::uint64_t maxBytes = 0);
  WaitResult waitReadable(Clock::time_point deadline);
  Clock::time_point receiveDeadline() const;
  void failReceive(int winsockError);
  void recordErrno();
  // Waits (when pending) for the connect of fd and makes the socket
  // blocking and connected; raises ESocketError as Connect does.
  void finishConnect(int fd, bool UDP, int Timeout, bool pending);
  bool sendAll(const char* data, std::size_t size);
  WaitResult waitWritable(Clock::time_point deadline);
  void failSend(int winsockError);

  int handle_ = -1;
  bool connected_ = false;
  int lastError_ = 0;
  std::atomic<bool> abort_{false};
  const std::atomic<bool>* stopFlag_ = nullptr;
  bool readAhead_ = false;
  std::string inbox_;  // received ahead and not yet taken
  char peeked_[kReceiveBufferSize] = {};
  std::string tail_;
  std::string lastLine_;
  std::string peerAddress_;
  bool fatalErrors_ = true;
  long lastCount_ = 0;
  int receiveTimeout_ = 0;
  int sendTimeout_ = 0;
  bool lineTooLong_ = false;
  bool tooLarge_ = false;
  int writeError_ = 0;
};

}  // namespace qp
