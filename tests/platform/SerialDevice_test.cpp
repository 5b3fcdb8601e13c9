// The termios device layer on pseudo-terminals: the COM port map, exclusive
// open, modem lines absent on a pty, line settings, and the error marks
// taken out of received data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/SerialDevice.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TestEnv.h"

namespace qp::platform {
namespace {

namespace fs = std::filesystem;

// COMn maps to root/com/COMn itself when that entry is a symlink, with the target not followed. If
// it is a file, COMn maps to the file's trimmed text. Otherwise it maps to /dev/ttyS(n-1), so COM4
// gives /dev/ttyS3.
TEST(ComPortMap, LinkFileOrDefault) {
  qp::test::TempMachineRoot root;
  fs::create_directories(root.path() / "com");
  fs::create_symlink("/dev/pts/77", root.path() / "com" / "COM2");
  // Whitespace and CRLF around the device name are stripped.
  qp::test::writeFile(root.path() / "com" / "COM3", "  /dev/ttyUSB0 \r\n");
  qp::test::writeFile(root.path() / "com" / "COM4", "\n");
  EXPECT_EQ(ComPortDevicePath(2), root.path() / "com" / "COM2");
  EXPECT_EQ(ComPortDevicePath(3), "/dev/ttyUSB0");
  EXPECT_EQ(ComPortDevicePath(4), "/dev/ttyS3");  // an empty file names nothing
  EXPECT_EQ(ComPortDevicePath(1), "/dev/ttyS0");
}

TEST(SerialDevice, OpenIsExclusiveAndReopensAfterClose) {
  qp::test::PseudoTerminal pty;
  SerialDevice first;
  // These calls return 0 on success.
  ASSERT_EQ(first.Open(pty.SlavePath()), 0u);
  SerialDevice second;
  // A second open of the same device is refused while the first holds it, and it succeeds after
  // Close.
  EXPECT_EQ(second.Open(pty.SlavePath()), SERIAL_ERROR_ACCESS_DENIED);
  first.Close();
  EXPECT_EQ(second.Open(pty.SlavePath()), 0u);
}

TEST(SerialDevice, MissingOrNonTerminalDevices) {
  qp::test::TempDir dir;
  qp::test::writeFile(dir.path() / "plain", "x");
  SerialDevice device;
  EXPECT_EQ(device.Open((dir.path() / "absent").string()), SERIAL_ERROR_FILE_NOT_FOUND);
  // An ordinary file is not a terminal and is reported as not found, the same as a missing path.
  EXPECT_EQ(device.Open((dir.path() / "plain").string()), SERIAL_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(device.IsOpen());
}

TEST(SerialDevice, PseudoTerminalHasNoModemLinesAndThatIsFine) {
  qp::test::PseudoTerminal pty;
  SerialDevice device;
  ASSERT_EQ(device.Open(pty.SlavePath()), 0u);
  // A pty has no modem lines. Setting DTR and RTS still returns 0, and the modem status reads as
  // 0.
  EXPECT_FALSE(device.HasModemLines());
  EXPECT_EQ(device.SetDtr(false), 0u);
  EXPECT_EQ(device.SetRts(true), 0u);
  EXPECT_EQ(device.ModemStatus(), 0u);
}

TEST(SerialDevice, SettingsAcceptKnownSpeedsOnly) {
  qp::test::PseudoTerminal pty;
  SerialDevice device;
  ASSERT_EQ(device.Open(pty.SlavePath()), 0u);
  SerialSettings settings;
  for (std::uint32_t baud : {300u, 19200u, 115200u, 921600u}) {
    settings.baud = baud;
    EXPECT_EQ(device.Apply(settings), 0u) << baud;
  }
  // 12345 is not a listed speed, so Apply rejects it.
  settings.baud = 12345;
  EXPECT_EQ(device.Apply(settings), SERIAL_ERROR_INVALID_PARAMETER);
  settings.baud = 19200;
  // Even parity, 7 data bits, 2 stop bits and hardware flow together are accepted at a known
  // speed.
  settings.parity = SerialParity::Even;
  settings.dataBits = 7;
  settings.stopBits = 2;
  settings.hardwareFlow = true;
  EXPECT_EQ(device.Apply(settings), 0u);
}

TEST(SerialDevice, DataBytesPassUnchangedThroughTheMarking) {
  qp::test::PseudoTerminal pty;
  SerialDevice device;
  ASSERT_EQ(device.Open(pty.SlavePath()), 0u);
  std::string all;
  // Writes all 256 byte values, then three 0xFF bytes and a NUL. The decoder treats these two byte
  // values specially, so this checks that real data holding them passes through unmarked.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += "\xFF\xFF\xFF\x00";
  ASSERT_EQ(pty.Write(all), all.size());
  std::string got;
  std::uint32_t errors = 0;
  char buffer[512];
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < all.size() && std::chrono::steady_clock::now() < giveUp) {
    // Read returns 0 when nothing has arrived yet. The loop then sleeps 5 ms, and it gives up
    // after 30 seconds.
    ssize_t n = device.Read(buffer, sizeof buffer, errors);
    ASSERT_GE(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(errors, 0u);
}

TEST(SerialDevice, HungUpTerminalReadsAsGone) {
  qp::test::PseudoTerminal pty;
  SerialDevice device;
  ASSERT_EQ(device.Open(pty.SlavePath()), 0u);
  // Closing the master hangs up the slave, after which both Read and Write return -1.
  pty.CloseMaster();
  std::uint32_t errors = 0;
  char buffer[16];
  EXPECT_EQ(device.Read(buffer, sizeof buffer, errors), -1);
  EXPECT_EQ(device.Write("x", 1), -1);
}

// Each case feeds its reads in sequence to one decoder. data is what remains as data, and errors
// is the flags gathered.
struct MarkCase {
  std::vector<std::string> reads;
  bool parityChecking;
  std::string data;
  std::uint32_t errors;
};

TEST(LineMarkDecoder, TakesMarksOutOfTheData) {
  // FF FF is an escaped data byte FF, and FF 00 00 is a break. FF 00 followed by x keeps x and
  // flags a parity error with checking on, or a framing error with it off. The last two cases
  // split a mark across reads, so the decoder holds state between calls.
  const MarkCase cases[] = {
      {{"ab"}, false, "ab", 0},
      {{std::string("a\xFF\xFF" "b", 4)}, false, "a\xFF" "b", 0},
      {{std::string("a\xFF\x00\x00" "b", 5)}, false, "ab", SERIAL_LINE_BREAK},
      {{std::string("\xFF\x00" "Q", 3)}, true, "Q", SERIAL_LINE_PARITY},
      {{std::string("\xFF\x00" "Q", 3)}, false, "Q", SERIAL_LINE_FRAMING},
      {{std::string("a\xFF", 2), std::string("\xFF" "b", 2)}, false, "a\xFF" "b", 0},
      {{std::string("\xFF", 1), std::string("\x00", 1), std::string("\x00" "z", 2)}, false, "z",
       SERIAL_LINE_BREAK},
  };
  for (const auto& c : cases) {
    LineMarkDecoder decoder;
    std::string out;
    std::uint32_t errors = 0;
    // piece is a copy because Decode rewrites the buffer in place and returns how many of its
    // leading bytes are data.
    for (std::string piece : c.reads) {
      std::size_t n = decoder.Decode(piece.data(), piece.size(), c.parityChecking, errors);
      out.append(piece.data(), n);
    }
    EXPECT_EQ(out, c.data);
    EXPECT_EQ(errors, c.errors);
  }
}

// Clear reports whether the event was set and resets it; two Sets count as one.
TEST(WakeEvent, SetAndClear) {
  WakeEvent event;
  EXPECT_FALSE(event.Clear());
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Clear());
  EXPECT_FALSE(event.Clear());
}

}  // namespace
}  // namespace qp::platform
