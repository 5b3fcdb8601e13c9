// The applet's client of the server's admin port: "Deliver Mail Now" asks
// the running server for an Internet pass at once with "ISPSRV CHECKNOW".
#pragma once

#include <string>

namespace qp {

inline constexpr const char* kNotRunningResult = "You must start Quillpost first.";

// The admin port: 8989, or the one QUILLPOST_ADMIN_PORT names, as for the
// server started in the same environment.
int AdminClientPort();

// Connects to 127.0.0.1 on port (3 seconds), waits for the greeting, sends
// "ISPSRV CHECKNOW", waits up to 3 seconds for a line and sends "QUIT".
// Returns that line (normally empty: the server answers nothing), or
// kNotRunningResult when the greeting is not "+OK".  A refused connection
// raises ESocketError with the Winsock error number.
std::string RequestCheckNow(int port);

}  // namespace qp
