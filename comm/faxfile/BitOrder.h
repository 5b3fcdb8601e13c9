// Bit order of coded fax data.  This system keeps it least significant bit
// first in each byte (the order a fax modem delivers it); tools that expect
// the first bit in the most significant position get it through
// ReverseBitOrder, which turns one order into the other.
#pragma once

#include <cstdint>
#include <string>

namespace qp::comm {

std::uint8_t ReverseBits(std::uint8_t byte);
void ReverseBitOrder(std::string& data);

}  // namespace qp::comm
