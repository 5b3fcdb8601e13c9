// The one-dimensional (Modified Huffman) code tables of T.4: terminating
// codes for runs 0 to 63, make-up codes for multiples of 64 up to 1728 per
// colour, the extended make-up codes 1792 to 2560 shared by both colours,
// and EOL.  The tables are written most significant bit first as they are
// printed in the recommendation; T4CodeBook turns them once into the forms
// the coder and decoder use (codes in transmission order, least significant
// bit first, and lookup tables indexed by the next 13 bits of a stream).
#pragma once

#include <array>
#include <cstdint>

namespace qp::comm {

inline constexpr int kT4MaxCodeBits = 13;
inline constexpr int kT4EolBits = 12;
inline constexpr int kT4MaxMakeup = 2560;

// A code ready to be written: its bits in transmission order (first bit in
// bit 0) and its length.
struct T4Code {
  std::uint16_t bits = 0;
  std::uint8_t length = 0;
};

// One entry of a decoding table: what the code at the head of a stream is.
struct T4Decode {
  enum Kind : std::uint8_t { Invalid, Terminating, Makeup, Eol };
  Kind kind = Invalid;
  std::uint8_t length = 0;  // bits the code takes
  std::uint16_t run = 0;
};

class T4CodeBook {
 public:
  static const T4CodeBook& instance();

  // Code for a terminating run (0..63) or a make-up run (64..2560, a
  // multiple of 64) of white (black false) or black pixels.
  const T4Code& terminating(bool black, int run) const { return term_[black][run]; }
  const T4Code& makeup(bool black, int run) const { return makeup_[black][run / 64 - 1]; }

  // The entry for the 13 bits at the head of a stream (first bit in bit 0).
  const T4Decode& lookup(bool black, std::uint32_t next13) const {
    return table_[black][next13 & ((1u << kT4MaxCodeBits) - 1)];
  }

 private:
  T4CodeBook();
  void add(bool black, const char* msbFirst, T4Decode::Kind kind, int run);

  std::array<std::array<T4Code, 64>, 2> term_{};
  std::array<std::array<T4Code, kT4MaxMakeup / 64>, 2> makeup_{};
  std::array<std::array<T4Decode, 1u << kT4MaxCodeBits>, 2> table_{};
};

}  // namespace qp::comm
