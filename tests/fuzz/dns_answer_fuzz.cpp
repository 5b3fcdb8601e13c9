// libFuzzer target of the MX resolver's answer reader: any datagram must
// give records or EResolverError, never a crash, a hang or a read outside
// it.  The ID the answer is checked against is taken from the datagram
// itself, so that the fuzzer gets past the ID check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inet/DnsAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view packet(reinterpret_cast<const char*>(Data), Size);
  const std::uint16_t id = Size >= 2 ? static_cast<std::uint16_t>(Data[0] << 8 | Data[1]) : 0;
  try {
    for (const qp::TMXRec& record : qp::ParseMXAnswer(packet, id, "example.test")) {
      if (record.Exchange.size() > 2 * qp::kMaxDnsName) __builtin_trap();
    }
  } catch (const qp::EResolverError&) {
    // an unusable answer is the expected outcome for most inputs
  }
  return 0;
}
