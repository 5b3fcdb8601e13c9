// One short admin session over TQelSocket.
#include "applet/AdminClient.h"

#include <cstdlib>

#include "base/QelSocket.h"

namespace qp {
namespace {

constexpr int kAdminPort = 8989;
constexpr int kConnectSeconds = 3;
constexpr int kGreetingSeconds = 60;
constexpr int kReplySeconds = 3;

}  // namespace

int AdminClientPort() {
  const char* text = std::getenv("QUILLPOST_ADMIN_PORT");
  if (!text || !*text) return kAdminPort;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  return (*end == '\0' && port > 0 && port < 65536) ? static_cast<int>(port) : kAdminPort;
}

std::string RequestCheckNow(int port) {
  TQelSocket socket;
  socket.Connect("127.0.0.1", port, false, kConnectSeconds);
  std::string greeting = socket.WaitLine(kGreetingSeconds);
  if (greeting.find("+OK") == std::string::npos) return kNotRunningResult;
  socket.SendLine("ISPSRV CHECKNOW");
  // The server normally answers nothing: the wait for a reply runs out, and
  // the connection must stay open for the sign-off.
  socket.SetFatalErrors(false);
  std::string result = socket.WaitLine(kReplySeconds);
  socket.SendLine("QUIT");
  return result;
}

}  // namespace qp
