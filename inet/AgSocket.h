// TagSocket: the socket component of the mail protocol components.  It
// resolves a server, opens a TCP connection, and reads and writes protocol
// lines and streams with a time-out, cancel, events and a transcript.  The
// SMTP client (SmtpClient.h) is built on it.
//
// Every wait has a real deadline: a line read, a send or the connect ends
// after TimeOut seconds (ETimedOutError), and Cancel ends it at once
// (ECanceledError), also from another thread.  A line longer than
// kMaxLineLength is refused with ESocketError rather than overrunning.
//
// Blocking mode is what the system uses.  In asynchronous mode the
// component learns of readiness through window messages to a hidden
// window of its own (a watcher thread posts them), and its waits keep the
// creating thread's message queue running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/QelSocket.h"
#include "inet/Winsock.h"

namespace qp {

class TagRas;

// A step the server refused; the message is the server's reply.
class EServerError : public Exception {
 public:
  using Exception::Exception;
};

// Cancel was called during a wait: "Operation has been canceled".
class ECanceledError : public Exception {
 public:
  ECanceledError() : Exception(SocketString(kSockCanceled)) {}
};

class TagSocket {
 public:
  using NotifyEvent = std::function<void(TagSocket&)>;
  using ErrorEvent = std::function<void(TagSocket&, int Code, const std::string& Text)>;
  using LineEvent = std::function<void(TagSocket&, const std::string& Line)>;
  using ProgressEvent = std::function<void(TagSocket&, int Percent, std::uint64_t Transferred)>;

  static constexpr std::size_t kMaxLineLength = 4096;
  // A reply of more lines than this is no reply: its reader gives up
  // rather than gather lines for as long as the server sends them.
  static constexpr int kMaxReplyLines = 100;
  static constexpr std::size_t kStreamBlock = 2047;

  TagSocket();
  virtual ~TagSocket();
  TagSocket(const TagSocket&) = delete;
  TagSocket& operator=(const TagSocket&) = delete;

  // "host" or "host:port"; a port here wins over the service and DefaultPort.
  std::string Server;
  std::uint16_t DefaultPort = 0;
  std::string ServiceName;
  // Dialled before connecting and hung up after disconnecting when set.
  TagRas* RAS = nullptr;
  // While not empty, every line read or sent is kept and written to this
  // file (created or overwritten) when the component goes away.
  std::string TranscriptFile;

  NotifyEvent OnOpen, OnClosing, OnClosed, OnCancel, OnConnected;
  ErrorEvent OnError;
  ProgressEvent OnProgress;
  LineEvent OnLineSent, OnLineReceived;

  int TimeOut() const { return timeOut_; }
  void SetTimeOut(int Seconds) { timeOut_ = Seconds; }
  // Whether the process-wide library is loaded; switching it on takes this
  // component's reference, switching it off gives it back.
  bool WinsockLoaded() const;
  void SetWinsockLoaded(bool On);
  bool Blocking() const { return blocking_; }
  void SetBlocking(bool On);

  virtual void ResetState();
  // The first three characters as a number; -1 when they are not one.
  virtual int ReplyCode(std::string_view Line) const;
  // Resolves Server and creates the socket (the connection is opened by
  // OpenConnection, from the protocol's login).
  virtual void Connect();
  virtual void Disconnect();
  // Ends the current wait with ECanceledError and disconnects; callable
  // from an event handler or from another thread (OnCancel then fires on
  // that thread, and the waiting thread closes the socket).
  virtual void Cancel();

  bool Connected() const { return socket_ != -1; }
  // The peer closed the connection during the last read.
  bool PeerClosed() const { return peerClosed_; }
  // This machine's host name as kept when connecting.
  const std::string& LocalHost() const { return localHost_; }
  const std::vector<std::string>& Transcript() const { return transcript_; }

  // Reads one line (without its CR LF) into Line: its reply code, or -1
  // when the peer closed before a line feed.
  int ReadLine(std::string& Line);
  // Reads a reply, multi-line ones joined: the first line's code.  The
  // text is kept as LastReply.  The whole reply must come within TimeOut
  // (ETimedOutError) and in at most kMaxReplyLines lines (ESocketError):
  // a server that trickles or floods continuation lines cannot hold the
  // session or fill memory.
  int ReadReply();
  const std::string& LastReply() const { return lastReply_; }
  void SendLine(std::string_view Line);
  // Sends Stream from its start in blocks, with progress events.
  void SendStream(std::istream& Stream);
  // Opens the TCP connection to the resolved server.
  void OpenConnection();

 protected:
  // Fires OnError and raises ESocketError with the code's text; 10054
  // disconnects first.  Code 0 raises nothing.
  void RaiseWinsockError(int Code);

 private:
  enum class Ready { kYes, kClosedOrError };
  using Clock = std::chrono::steady_clock;

  Ready waitFor(short Events, Clock::time_point Deadline);
  int readLineBy(std::string& Line, Clock::time_point Deadline);
  void checkInterrupted(Clock::time_point Deadline);
  [[noreturn]] void raiseTimedOut();
  [[noreturn]] void raiseCanceled();
  void sendAll(std::string_view Data);
  void requireSocket() const;
  void resolve(const std::string& Host);
  void pumpMessages();
  void startWatcher();
  void stopWatcher();
  void addTranscript(const std::string& Line);

  int timeOut_ = 60;
  bool blocking_ = true;
  bool holdsLibrary_ = false;
  // Atomic: Cancel may look at it from another thread.
  std::atomic<int> socket_{-1};
  std::uint32_t address_ = 0;  // network order
  std::uint16_t port_ = 0;
  std::string localHost_;
  std::string lastReply_;
  std::string pending_;  // bytes received after the last line
  std::vector<std::string> transcript_;
  bool peerClosed_ = false;
  std::atomic<bool> canceled_{false};
  std::thread::id owner_;

  struct AsyncState;
  std::unique_ptr<AsyncState> async_;
};

}  // namespace qp
