// Serial devices: the termios layer that stands in for the original
// platform's communications ports.
//
//   - Port number n names a device through the machine root: com/COM<n> is
//     either a link to the device or a one-line file naming it (for example
//     /dev/ttyUSB0).  Without one, COM n is /dev/ttyS<n-1>.
//   - Open is exclusive (TIOCEXCL and an advisory lock on the device), non
//     blocking, and puts the line in raw mode.  A device that is in use
//     reports access denied (5); a missing one file not found (2).
//   - DTR, RTS and the modem-status lines go through TIOCMSET/TIOCMGET where
//     the device has them; a device without them (a pseudo-terminal answers
//     ENOTTY) is reported as having no lines, which is not an error.
//   - Line errors come from the termios error marking (PARMRK) and, where
//     the driver keeps them, the interrupt counters (TIOCGICOUNT).  The
//     marks are taken out of the data before it is handed on.
//
// Failures are returned as the original platform's error numbers, so the
// callers map them the way they always have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace qp::platform {

// Error numbers of the serial layer.
constexpr std::uint32_t SERIAL_ERROR_INVALID_FUNCTION = 1;
constexpr std::uint32_t SERIAL_ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t SERIAL_ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t SERIAL_ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr std::uint32_t SERIAL_ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t SERIAL_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t SERIAL_ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t SERIAL_ERROR_INVALID_PARAMETER = 87;

// The error number for an errno value of a failed device call.
std::uint32_t SerialErrorFromErrno(int error);

// The device a port number names (see above).
std::filesystem::path ComPortDevicePath(int number);

enum class SerialParity { None, Odd, Even, Mark, Space };

// Line-error bits, as the dispatcher keeps them.
constexpr std::uint32_t SERIAL_LINE_OVERRUN = 0x02;
constexpr std::uint32_t SERIAL_LINE_PARITY = 0x04;
constexpr std::uint32_t SERIAL_LINE_FRAMING = 0x08;
constexpr std::uint32_t SERIAL_LINE_BREAK = 0x10;

// Modem-status bits.
constexpr std::uint32_t SERIAL_MODEM_CTS = 0x10;
constexpr std::uint32_t SERIAL_MODEM_DSR = 0x20;
constexpr std::uint32_t SERIAL_MODEM_RI = 0x40;
constexpr std::uint32_t SERIAL_MODEM_DCD = 0x80;

struct SerialSettings {
  std::uint32_t baud = 19200;
  SerialParity parity = SerialParity::None;
  int dataBits = 8;
  int stopBits = 1;            // 1 or 2 (2 with 5 data bits is 1.5)
  bool hardwareFlow = false;   // RTS/CTS handshake
  bool transmitXonXoff = false;
  char xonChar = 17;
  char xoffChar = 19;
};

// Takes the termios error marks out of received data: 0xFF 0xFF is a data
// byte 0xFF, 0xFF 0x00 0x00 a break, 0xFF 0x00 c a byte c received with a
// parity or framing error.  A mark split between two reads is finished on
// the next one.
class LineMarkDecoder {
 public:
  // Decodes in place; returns the new length and adds SERIAL_LINE_* bits
  // to errors (a marked byte counts as parityError when parity checking is
  // on, else as a framing error).
  std::size_t Decode(char* data, std::size_t length, bool parityChecking, std::uint32_t& errors);
  void Reset() { state_ = 0; }

 private:
  int state_ = 0;  // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
};

class SerialDevice {
 public:
  SerialDevice() = default;
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Opens the device exclusively; 0 or an error number.
  std::uint32_t Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }

  // Applies the line settings; 0 or an error number (87 for a speed the
  // layer does not know).
  std::uint32_t Apply(const SerialSettings& settings);

  // Whether the device has modem-control lines at all.
  bool HasModemLines() const { return hasModemLines_; }
  // Drives DTR or RTS; a device without lines accepts and ignores it.
  std::uint32_t SetDtr(bool on);
  std::uint32_t SetRts(bool on);
  // The SERIAL_MODEM_* bits; 0 on a device without lines.
  std::uint32_t ModemStatus();

  // Bytes waiting to be read and waiting to be sent.
  std::size_t BytesWaiting();
  std::size_t BytesQueuedForOutput();

  // Reads what is waiting, marks taken out; bytes, 0 when nothing waits,
  // -1 when the device failed or its other side went away (lastErrno()
  // tells which).  Line errors found are added to errors.
  ssize_t Read(char* buffer, std::size_t size, std::uint32_t& errors);
  // Writes what the device takes now; bytes (0 when it takes nothing), -1
  // on failure.
  ssize_t Write(const char* buffer, std::size_t size);

  void PurgeInput();
  void PurgeOutput();
  int LastErrno() const { return lastErrno_; }

 private:
  std::uint32_t SetModemBit(int bit, bool on);
  void CountLineErrors(std::uint32_t& errors);

  int fd_ = -1;
  bool hasModemLines_ = false;
  bool hasCounters_ = false;
  bool parityChecking_ = false;
  int lastErrno_ = 0;
  LineMarkDecoder decoder_;
  struct Counters {
    int frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
  } counters_;
};

// A wake-up descriptor (eventfd) that a thread waiting in poll() watches.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Set();
  // Clears the event; true when it had been set.
  bool Clear();
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace qp::platform
