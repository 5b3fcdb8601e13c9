// Bit order conversion (see BitOrder.h).
#include "comm/faxfile/BitOrder.h"

#include <array>

namespace qp::comm {
namespace {

// Builds, at compile time, a table mapping each byte to its mirror image: bit b of the index
// becomes bit 7 - b, so 0x01 maps to 0x80 and 0x06 to 0x60.
constexpr std::array<std::uint8_t, 256> makeReversed() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b) {
      if (i & (1 << b)) r |= 0x80 >> b;
    }
    table[i] = static_cast<std::uint8_t>(r);
  }
  return table;
}

constexpr auto kReversed = makeReversed();

}  // namespace

std::uint8_t ReverseBits(std::uint8_t byte) { return kReversed[byte]; }

// Reverses every byte in place through the table; doing it twice restores the data, so one call
// converts either order into the other.
void ReverseBitOrder(std::string& data) {
  for (char& c : data) c = static_cast<char>(kReversed[static_cast<std::uint8_t>(c)]);
}

}  // namespace qp::comm
