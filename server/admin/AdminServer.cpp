// The admin command server: listener, sessions and the command table.
//
// The listener binds the loopback address only; TQelSocket listens on every
// interface, so the listening socket is made here and each accepted handle
// is given to a TQelSocket of its session.  The listener looks at its stop
// flag every few hundred milliseconds, so a stop frees the port at once
// instead of after the next connection, lives through failed accepts (see
// AcceptLoop.h) and turns away a connection past its session bound.  The
// listener and the sessions are threads of the server's session set, so a
// stop ends the sessions' waits and the host can wait, within its grace
// period, until every admin thread has ended.
#include "server/admin/AdminServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/LogWriter.h"
#include "base/QelSocket.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"
#include "platform/MessageBox.h"
#include "base/ErrorLog.h"
#include "server/host/AcceptLoop.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionLimits.h"
#include "server/host/SessionSet.h"

namespace qp {
namespace {

// The admin server: the handlers of EXIT and HALT, and its threads (the
// last member, so they are joined before the handlers go).
struct AdminServer {
  ~AdminServer() { AdminStopRequest = true; }

  std::mutex lock;  // guards the handlers and exitPending
  std::function<void()> exitHandler;
  std::function<void()> haltHandler;
  bool exitPending = false;  // an "EXIT" came before the tray loop ran
  TSessionSet threads{"Admin server", kLogISP};
};

AdminServer& state() {
  static AdminServer instance;
  return instance;
}

// A listening TCP socket on 127.0.0.1:port with a backlog of 5; -1 when it
// cannot be made (for example the port is in use).
// A port that cannot be opened leaves the program without its admin port,
// and admin commands would reach whatever else holds it: said in the log and
// on standard error.
void reportNotListening(int port, int error) {
  std::string text = "Admin server: port 127.0.0.1:" + std::to_string(port) + " could not be opened (" +
                     std::strerror(error) + "); the admin server is not listening";
  NotifyOperator(kLogISP, text);
}

int listenOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reportNotListening(port, errno);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 5) != 0) {
    int error = errno;
    ::close(fd);
    reportNotListening(port, error);
    return -1;
  }
  return fd;
}

// The line's command word, recognised by its first letters.
enum class AdminCommand { None, Exit, Halt, Quit, IspSrv, LocalSrv, SmtpSrv, PopSrv, FaxInSrv };

AdminCommand recognise(const std::string& line) {
  static const struct {
    const char* word;
    AdminCommand command;
  } table[] = {
      {"EXIT", AdminCommand::Exit},         {"HALT", AdminCommand::Halt},
      {"QUIT", AdminCommand::Quit},         {"ISPSRV", AdminCommand::IspSrv},
      {"LOCALSRV", AdminCommand::LocalSrv}, {"SMTPSRV", AdminCommand::SmtpSrv},
      {"POPSRV", AdminCommand::PopSrv},     {"FAXINSRV", AdminCommand::FaxInSrv},
  };
  std::string upper = AsciiUpper(line);
  for (const auto& entry : table) {
    std::string_view word(entry.word);
    if (upper.compare(0, word.size(), word) == 0) return entry.command;
  }
  return AdminCommand::None;
}

// The second blank-separated word of the line, in upper case.
std::string subCommand(const std::string& line) {
  std::size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  std::size_t gap = line.find(' ', first);
  if (gap == std::string::npos) return {};
  std::size_t second = line.find_first_not_of(' ', gap);
  if (second == std::string::npos) return {};
  std::size_t end = line.find(' ', second);
  return AsciiUpper(line.substr(second, end == std::string::npos ? end : end - second));
}

void replyState(TQelSocket& socket, bool running) {
  socket.SendLine(running ? kAdminRunning : kAdminStopped);
}

// START, STOP and STATE of a server with a running flag.
void serverCommand(TQelSocket& socket, ServerId id, const std::string& sub) {
  if (sub == "START") {
    // A start that succeeded gets no reply; one that failed says why.
    try {
      StartServer(id);
    } catch (const EServerNotStarted& e) {
      socket.SendLine(std::string("-ERR ") + e.what());
    }
  } else if (sub == "STOP") {
    StopServer(id);
  } else if (sub == "STATE") {
    std::atomic<bool>* running = ServerRunningFlag(id);
    replyState(socket, running && running->load());
  }
}

void ispCommand(TQelSocket& socket, const std::string& sub) {
  if (sub == "START") {
    settings().ISPServerOn = 1;
  } else if (sub == "STOP") {
    settings().ISPServerOn = 0;
  } else if (sub == "CHECKNOW") {
    CheckNow = true;
  } else if (sub == "STATE") {
    replyState(socket, settings().ISPServerOn.load() == 1);
  }
}

void runExit() {
  std::function<void()> handler;
  {
    std::lock_guard guard(state().lock);
    handler = state().exitHandler;
  }
  if (handler) {
    handler();
    return;
  }
  // The service path (no desktop): a stop control, through the signal that
  // the service framework turns into one.
  if (platform::noUiMode()) {
    ::kill(::getpid(), SIGTERM);
    return;
  }
  // The tray path before its message loop runs: the loop ends as soon as
  // it starts.
  std::lock_guard guard(state().lock);
  state().exitPending = true;
}

void runHalt() {
  std::function<void()> handler;
  {
    std::lock_guard guard(state().lock);
    handler = state().haltHandler;
  }
  if (handler) {
    handler();
    return;
  }
  // The other threads go on running until the process is gone, so the
  // process-wide objects they use (the desktop toolkit's among them) are
  // not torn down under them: output is flushed and the process ends
  // without running static destructors.
  std::fflush(nullptr);
  std::quick_exit(0);
}

// Runs one command line; false when the session is to end.
bool runCommand(TQelSocket& socket, const std::string& line) {
  switch (recognise(line)) {
    case AdminCommand::Exit: runExit(); return true;
    case AdminCommand::Halt: runHalt(); return true;
    case AdminCommand::Quit:
      socket.SendLine(kAdminSignOff);
      return false;
    case AdminCommand::IspSrv: ispCommand(socket, subCommand(line)); return true;
    case AdminCommand::LocalSrv: serverCommand(socket, ServerId::Local, subCommand(line)); return true;
    case AdminCommand::SmtpSrv: serverCommand(socket, ServerId::SMTP, subCommand(line)); return true;
    case AdminCommand::PopSrv: serverCommand(socket, ServerId::POP, subCommand(line)); return true;
    case AdminCommand::FaxInSrv: serverCommand(socket, ServerId::InFax, subCommand(line)); return true;
    case AdminCommand::None: return true;
  }
  return true;
}

void runSession(int handle) {
  TQelSocket socket;
  socket.Attach(handle, true);
  try {
    socket.SetReceiveTimeout(AdminIdleSeconds());
    socket.SetSendTimeout(AdminIdleSeconds());
    socket.SendLine(AdminGreeting());
    std::string line;
    while (socket.Connected() && socket.WaitForLine(line, kAdminLineSeconds)) {
      if (!runCommand(socket, line)) break;
    }
  } catch (...) {
    LogCaught(kLogISP, "Admin session ended by an error");
  }
  socket.Close();
}

void runListener() {
  int listener = listenOnLoopback(AdminServerPort());
  if (listener < 0) return;
  TSessionSet& threads = state().threads;
  bool crowded = false;
  for (;;) {
    int handle = AcceptConnection(listener, AdminStopRequest, kLogISP, "Admin server");
    if (handle < 0) break;
    if (threads.LiveSessions() >= kMaxAdminSessions) {
      if (!crowded)
        WriteLog(kLogISP, "Admin server: " + std::to_string(kMaxAdminSessions) +
                              " sessions running, connections turned away");
      crowded = true;
      TurnAway(handle, kAdminBusyLine);
      continue;
    }
    crowded = false;
    try {
      threads.StartSession(handle, &runSession);
    } catch (const std::system_error& e) {
      // The handle was closed with the thread that could not start.
      WriteLog(kLogISP, std::string("Admin server: no thread for a session: ") + e.what());
    }
  }
  ::close(listener);
}

}  // namespace

std::string AdminGreeting() {
  return "+OK VEXO32 server (version 1.0) at " + TQelSocket::LocalHostName() + " starting. ";
}

int AdminServerPort() { return EnvironmentNumber("QUILLPOST_ADMIN_PORT", kAdminPort); }

int AdminIdleSeconds() { return EnvironmentNumber("QP_TEST_ADMIN_IDLE_SECONDS", kAdminIdleSeconds); }

void StartAdminServer() {
  AdminStopRequest = false;
  AdminServer& admin = state();
  admin.threads.Reopen();
  admin.threads.Start(&runListener);
}

void StopAdminServer() {
  AdminStopRequest = true;
  state().threads.CloseAll();
}

bool WaitAdminServerEnded(std::chrono::milliseconds grace) { return state().threads.JoinAll(grace); }

void SetAdminExitHandler(std::function<void()> handler) {
  std::lock_guard guard(state().lock);
  state().exitHandler = std::move(handler);
}

bool TakePendingAdminExit() {
  std::lock_guard guard(state().lock);
  return std::exchange(state().exitPending, false);
}

void SetAdminHaltHandler(std::function<void()> handler) {
  std::lock_guard guard(state().lock);
  state().haltHandler = std::move(handler);
}

}  // namespace qp
