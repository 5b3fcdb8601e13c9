// Logging of the errors that end a session, a pass or a step without a
// word to anyone else.  Where the reply to a client stays as it is (a store
// that cannot be read still answers a POP3 login as if it were refused),
// the cause goes to the daily log of the server's category, so that an
// administrator can tell a broken store from a wrong password.
#pragma once

#include <functional>
#include <string>

namespace qp {

// The text of the exception being handled: what() of a std::exception,
// "unknown error" for anything else.  Only inside a catch block.
std::string CaughtErrorText();

// Logs "<what>: <cause>" to the daily log of kind and on the debugger
// channel; never throws.  Only inside a catch block.  The one way server
// and store code log an error they go on from.
void LogCaught(const std::string& kind, const std::string& what);

// An operator notice: a fault that leaves the program short of something an
// administrator must act on (a port not listening, a data folder missing).
// TellOperator writes the line to standard error, for whoever started the
// program; NotifyOperator writes it to the daily log of kind first, since
// the program may run where nobody reads standard error.  Neither throws.
void TellOperator(const std::string& text);
void NotifyOperator(const std::string& kind, const std::string& text);

// Runs body; an exception that escapes it is logged as LogCaught does and
// goes no further.  True when body ran to its end.
bool RunLogged(const std::string& kind, const std::string& what, const std::function<void()>& body);

}  // namespace qp
