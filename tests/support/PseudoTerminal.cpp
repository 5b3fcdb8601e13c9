/*
 * Opens a pseudo-terminal pair in raw mode and keeps the slave's path. The test reads and writes
 * the master end under deadlines. The master is non-blocking, so Read and Write retry in steps of
 * poll capped at 50 ms until they are done, the deadline passes or a hard error occurs.
 * CloseMaster and CloseSlave set each descriptor to -1, so later closes and the destructor do
 * nothing for it, and a closed master ends any further Read or Write at once.
 */
#include "tests/support/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qp::test {

namespace {
using Clock = std::chrono::steady_clock;

// Clamps the result to 0 so that poll never gets a negative timeout, which would mean waiting
// forever.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

PseudoTerminal::PseudoTerminal() {
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  // Raw mode turns off echo and line handling, so the bytes pass through unchanged.
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  slavePath_ = name;
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  CloseMaster();
  CloseSlave();
}

std::size_t PseudoTerminal::Write(const std::string& data, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::size_t done = 0;
  while (done < data.size() && master_ >= 0) {
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Any error other than EAGAIN or EINTR stops the loop. The caller gets the count written so
    // far.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    int left = MillisecondsLeft(deadline);
    if (left == 0) break;
    pollfd fd{master_, POLLOUT, 0};
    ::poll(&fd, 1, std::min(left, 50));
  }
  return done;
}

std::string PseudoTerminal::Read(std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[65536];
  while (out.size() < count && master_ >= 0) {
    ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - out.size()));
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // EIO, which Linux gives on the master while no slave is open, is waited out like EAGAIN until
    // the deadline.
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) break;
    int left = MillisecondsLeft(deadline);
    if (left == 0) break;
    pollfd fd{master_, POLLIN, 0};
    ::poll(&fd, 1, std::min(left, 50));
  }
  return out;
}

std::string PseudoTerminal::ReadFor(std::chrono::milliseconds limit) {
  // The count is so large that in practice only the limit, an error or a closed master ends the
  // read.
  return Read(static_cast<std::size_t>(-1) / 2, limit);
}

void PseudoTerminal::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PseudoTerminal::CloseSlave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

}  // namespace qp::test
