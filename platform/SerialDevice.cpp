// termios serial devices, the COM port map and the wake-up descriptor.
#include "platform/SerialDevice.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/MachineRoot.h"

namespace qp::platform {

namespace fs = std::filesystem;

namespace {

// Baud rates and their termios speed codes; the trailing {0, B0} entry is never returned, because
// SpeedCode skips rate 0, so a baud of 0 cannot select B0 and drop the line.
constexpr std::array<std::pair<std::uint32_t, speed_t>, 31> kSpeeds = {{
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, B0},
}};

// Linear search of kSpeeds; a rate not in the table, such as 14400, returns false, and Apply then
// rejects the settings before touching the device.
bool SpeedCode(std::uint32_t baud, speed_t& code) {
  for (const auto& [rate, value] : kSpeeds) {
    if (rate == baud && rate != 0) {
      code = value;
      return true;
    }
  }
  return false;
}

// Only 5, 6 and 7 are honoured; any other count, 9 or 0 included, gives eight data bits.
tcflag_t DataBitsFlag(int dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// All three parity bits are cleared first so that, for example, switching from Mark to Even leaves
// no CMSPAR behind; with CMSPAR, PARODD selects a parity bit that is always 1 (Mark), without it
// always 0 (Space).
void SetParity(termios& tio, SerialParity parity) {
  tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (parity) {
    case SerialParity::None: return;
    case SerialParity::Odd: tio.c_cflag |= PARENB | PARODD; return;
    case SerialParity::Even: tio.c_cflag |= PARENB; return;
    case SerialParity::Mark: tio.c_cflag |= PARENB | PARODD | CMSPAR; return;
    case SerialParity::Space: tio.c_cflag |= PARENB | CMSPAR; return;
  }
}

// Closes a descriptor and keeps errno as it was.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

// Returns the first line with surrounding spaces and tabs and a trailing CR removed; an unreadable
// file or a blank first line gives an empty string.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  std::size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

}  // namespace

// EWOULDBLOCK from the non-blocking flock and EBUSY from TIOCEXCL both become access denied, so a
// port held elsewhere reads as in use; ENOTTY, a path that is no terminal, reads as not found.
std::uint32_t SerialErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: case ENXIO: case ENODEV: case ENOTTY: return SERIAL_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return SERIAL_ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return SERIAL_ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY: case EWOULDBLOCK: case EACCES: case EPERM: return SERIAL_ERROR_ACCESS_DENIED;
    case ENOMEM: return SERIAL_ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return SERIAL_ERROR_INVALID_PARAMETER;
    default: return SERIAL_ERROR_GEN_FAILURE;
  }
}

// Tries, in order: a symlink COM<n> under the machine root, a regular file whose first line names
// the device, then /dev/ttyS<n-1>, so COM1 falls back to /dev/ttyS0.
fs::path ComPortDevicePath(int number) {
  fs::path entry = machineRoot() / "com" / ("COM" + std::to_string(number));
  std::error_code ec;
  auto status = fs::symlink_status(entry, ec);
  if (!ec && fs::is_symlink(status)) return entry;  // opening follows the link
  if (!ec && fs::is_regular_file(status)) {
    std::string named = FirstLine(entry);
    if (!named.empty()) return named;
  }
  return "/dev/ttyS" + std::to_string(number - 1);
}

// --- line marks -----------------------------------------------------------

std::size_t LineMarkDecoder::Decode(char* data, std::size_t length, bool parityChecking,
                                    std::uint32_t& errors) {
  // Under PARMRK a bad byte arrives as FF 00 x, a break as FF 00 00 and a literal FF as FF FF;
  // which error a marked byte means depends on whether parity is checked.
  std::uint32_t markedError = parityChecking ? SERIAL_LINE_PARITY : SERIAL_LINE_FRAMING;
  std::size_t out = 0;
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    // state_ survives between calls, so a mark split across reads (FF at the end of one, 00 41 at
    // the start of the next) still decodes; output is written in place and never outgrows the
    // input.
    switch (state_) {
      case 0:
        if (c == 0xFF) {
          state_ = 1;
        } else {
          data[out++] = static_cast<char>(c);
        }
        break;
      case 1:
        if (c == 0xFF) {
          data[out++] = static_cast<char>(0xFF);
          state_ = 0;
        } else if (c == 0x00) {
          state_ = 2;
        } else {  // not a mark after all: keep both bytes
          data[out++] = static_cast<char>(0xFF);
          data[out++] = static_cast<char>(c);
          state_ = 0;
        }
        break;
      // After FF 00: a 00 is a break and yields no byte; anything else is kept and flagged, so FF
      // 00 41 keeps 'A'.
      default:
        if (c == 0x00) {
          errors |= SERIAL_LINE_BREAK;
        } else {
          errors |= markedError;
          data[out++] = static_cast<char>(c);
        }
        state_ = 0;
        break;
    }
  }
  return out;
}

// --- the device ---------------------------------------------------------------

SerialDevice::~SerialDevice() { Close(); }

// A second Open on an open device is refused. The order is: open non-blocking, check for a
// terminal, take an exclusive flock, set TIOCEXCL, probe modem lines and counters, then apply
// default settings, closing again if that fails.
std::uint32_t SerialDevice::Open(const std::string& path) {
  if (fd_ >= 0) return SERIAL_ERROR_ACCESS_DENIED;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SerialErrorFromErrno(lastErrno_ = errno);
  if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    // A non-terminal reports ENOTTY, which maps to not found; otherwise the errno of the failing
    // flock or ioctl is kept.
    lastErrno_ = ::isatty(fd) ? errno : ENOTTY;
    CloseKeepingErrno(fd);
    return SerialErrorFromErrno(lastErrno_);
  }
  fd_ = fd;
  int lines = 0;
  hasModemLines_ = ::ioctl(fd_, TIOCMGET, &lines) == 0;
  serial_icounter_struct counts{};
  // The counts read here are the baseline that CountLineErrors compares against.
  hasCounters_ = ::ioctl(fd_, TIOCGICOUNT, &counts) == 0;
  if (hasCounters_)
    counters_ = {counts.frame, counts.overrun, counts.parity, counts.brk, counts.buf_overrun};
  decoder_.Reset();
  SerialSettings defaults;
  if (std::uint32_t error = Apply(defaults); error != 0) {
    Close();
    return error;
  }
  return 0;
}

void SerialDevice::Close() {
  if (fd_ < 0) return;
  // The exclusive mark belongs to the terminal, not to this descriptor: take
  // it off so that the next open of the same device is not refused.
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
  hasModemLines_ = false;
  hasCounters_ = false;
}

// Starts from the current attributes and makes them raw; CLOCAL ignores modem control lines and
// CREAD enables the receiver.
std::uint32_t SerialDevice::Apply(const SerialSettings& settings) {
  if (fd_ < 0) return SERIAL_ERROR_INVALID_FUNCTION;
  speed_t speed;
  if (!SpeedCode(settings.baud, speed)) return SERIAL_ERROR_INVALID_PARAMETER;
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) return SerialErrorFromErrno(lastErrno_ = errno);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cflag &= ~(CSIZE | CSTOPB | CRTSCTS);
  tio.c_cflag |= DataBitsFlag(settings.dataBits);
  // A stopBits of 2 or more gives two stop bits; 0 or 1 gives one.
  if (settings.stopBits >= 2) tio.c_cflag |= CSTOPB;
  if (settings.hardwareFlow) tio.c_cflag |= CRTSCTS;
  SetParity(tio, settings.parity);
  // Tells the decoder whether a marked byte counts as a parity or a framing error.
  parityChecking_ = settings.parity != SerialParity::None;
  // Errors are marked in the data rather than dropped or turned into NULs.
  tio.c_iflag &= ~(IGNPAR | IGNBRK | BRKINT | IXON | IXOFF | IXANY | INPCK | ISTRIP);
  tio.c_iflag |= PARMRK;
  if (parityChecking_) tio.c_iflag |= INPCK;
  // Only outgoing XON/XOFF flow is enabled; IXOFF stays cleared, so this side never sends XOFF
  // itself.
  if (settings.transmitXonXoff) tio.c_iflag |= IXON;
  tio.c_cc[VSTART] = settings.xonChar;
  tio.c_cc[VSTOP] = settings.xoffChar;
  // With VMIN and VTIME zero, and O_NONBLOCK, a read returns at once with whatever is waiting.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return SerialErrorFromErrno(lastErrno_ = errno);
  return 0;
}

// Succeeds without effect when the device has no modem lines; a driver that rejects the ioctl with
// ENOTTY or EINVAL switches such calls off for the rest of the session.
std::uint32_t SerialDevice::SetModemBit(int bit, bool on) {
  if (fd_ < 0) return SERIAL_ERROR_INVALID_FUNCTION;
  if (!hasModemLines_) return 0;
  if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    lastErrno_ = errno;
    if (errno == ENOTTY || errno == EINVAL) {  // the driver has no such line
      hasModemLines_ = false;
      return 0;
    }
    return SerialErrorFromErrno(errno);
  }
  return 0;
}

std::uint32_t SerialDevice::SetDtr(bool on) { return SetModemBit(TIOCM_DTR, on); }

std::uint32_t SerialDevice::SetRts(bool on) { return SetModemBit(TIOCM_RTS, on); }

// Returns 0 when closed or on failure, the same as all lines low.
std::uint32_t SerialDevice::ModemStatus() {
  if (fd_ < 0 || !hasModemLines_) return 0;
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
    lastErrno_ = errno;
    return 0;
  }
  std::uint32_t bits = 0;
  if (lines & TIOCM_CTS) bits |= SERIAL_MODEM_CTS;
  if (lines & TIOCM_DSR) bits |= SERIAL_MODEM_DSR;
  if (lines & TIOCM_RI) bits |= SERIAL_MODEM_RI;
  if (lines & TIOCM_CD) bits |= SERIAL_MODEM_DCD;
  return bits;
}

std::size_t SerialDevice::BytesWaiting() {
  int count = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

std::size_t SerialDevice::BytesQueuedForOutput() {
  int count = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

// Any counter that moved since the last call sets its flag, then the baseline advances so each
// error is reported once; hardware and buffer overruns both give SERIAL_LINE_OVERRUN.
void SerialDevice::CountLineErrors(std::uint32_t& errors) {
  if (!hasCounters_) return;
  serial_icounter_struct counts{};
  if (::ioctl(fd_, TIOCGICOUNT, &counts) != 0) return;
  if (counts.frame != counters_.frame) errors |= SERIAL_LINE_FRAMING;
  if (counts.parity != counters_.parity) errors |= SERIAL_LINE_PARITY;
  if (counts.brk != counters_.brk) errors |= SERIAL_LINE_BREAK;
  if (counts.overrun != counters_.overrun || counts.buf_overrun != counters_.bufOverrun)
    errors |= SERIAL_LINE_OVERRUN;
  counters_ = {counts.frame, counts.overrun, counts.parity, counts.brk, counts.buf_overrun};
}

// Returns 0 when nothing is waiting, -1 on error or hang-up, otherwise the decoded byte count,
// which can be 0 if every byte read was a mark; errors is only ORed into.
ssize_t SerialDevice::Read(char* buffer, std::size_t size, std::uint32_t& errors) {
  if (fd_ < 0) return -1;
  ssize_t got = ::read(fd_, buffer, size);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    lastErrno_ = errno;
    return -1;
  }
  if (got == 0) {  // a hung-up terminal reads as end of file
    lastErrno_ = EIO;
    return -1;
  }
  std::uint32_t marked = 0;
  std::size_t kept = decoder_.Decode(buffer, static_cast<std::size_t>(got), parityChecking_, marked);
  std::uint32_t counted = 0;
  CountLineErrors(counted);
  // The counters tell parity from framing where the driver keeps them.
  errors |= counted != 0 ? counted | (marked & SERIAL_LINE_BREAK) : marked;
  return static_cast<ssize_t>(kept);
}

// A full output queue returns 0; a partial write returns the bytes taken.
ssize_t SerialDevice::Write(const char* buffer, std::size_t size) {
  if (fd_ < 0) return -1;
  ssize_t put = ::write(fd_, buffer, size);
  if (put < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    lastErrno_ = errno;
    return -1;
  }
  return put;
}

// The decoder is reset so a half-read mark cannot swallow the first byte after the purge.
void SerialDevice::PurgeInput() {
  if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
  decoder_.Reset();
}

void SerialDevice::PurgeOutput() {
  if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}

// --- wake-up descriptor -------------------------------------------------------

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // The only call here that throws.
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

// Each Set adds 1 to the eventfd counter, so several Sets before a Clear still leave just one
// pending wake-up.
void WakeEvent::Set() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(fd_, &one, sizeof one);
}

// One read takes the whole counter back to zero; false means nothing was pending.
bool WakeEvent::Clear() {
  std::uint64_t value = 0;
  return ::read(fd_, &value, sizeof value) == sizeof value;
}

}  // namespace qp::platform
