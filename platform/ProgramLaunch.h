// Starting a program on behalf of a mail rule, in place of the desktop
// shell's "Open" verb.
//
// The program is started directly with posix_spawn: no shell ever sees the
// program name, the arguments or the folder, so nothing taken from a rule
// or a message is interpreted as a command.  The caller does not wait for
// the program; a short-lived intermediate process starts it and ends at
// once, so the program belongs to the system's reaper and no zombie stays
// behind in this process.  The program gets /dev/null as its input and
// none of this process's other descriptors (listening sockets, tables).
#pragma once

#include <string>
#include <vector>

namespace qp {

// Starts program (looked up on PATH when it holds no "/") with arguments
// in directory (this process's own when empty).  Returns 0 once it has
// started, else the errno that stopped it (ENOENT for a program that does
// not exist, the chdir error for a bad folder).
int LaunchProgram(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& directory);

}  // namespace qp
