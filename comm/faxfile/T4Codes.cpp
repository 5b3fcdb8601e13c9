// Builds the code book from the printed tables (see T4Codes.h).
#include "comm/faxfile/T4Codes.h"

#include <cstring>
#include <stdexcept>

namespace qp::comm {
namespace {

// Indexed by run length, so entry n is the white terminating code for a run of n pixels (0 to 63);
// the constructor reads all 64 entries.
const char* const kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",
    "1111",     "10011",    "10100",    "00111",    "01000",    "001000",   "000011",
    "110100",   "110101",   "101010",   "101011",   "0100111",  "0001100",  "0001000",
    "0010111",  "0000011",  "0000100",  "0101000",  "0101011",  "0010011",  "0100100",
    "0011000",  "00000010", "00000011", "00011010", "00011011", "00010010", "00010011",
    "00010100", "00010101", "00010110", "00010111", "00101000", "00101001", "00101010",
    "00101011", "00101100", "00101101", "00000100", "00000101", "00001010", "00001011",
    "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011",
    "00110100"};

// Make-up codes 64, 128, ... 1728.
const char* const kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",
    "01100100",  "01100101",  "01101000",  "01100111",  "011001100", "011001101",
    "011010010", "011010011", "011010100", "011010101", "011010110", "011010111",
    "011011000", "011011001", "011011010", "011011011", "010011000", "010011001",
    "010011010", "011000",    "010011011"};

// Indexed by run length like the white table: entry n is the black terminating code for a run of
// n.
const char* const kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",
    "0011",         "0010",         "00011",        "000101",       "000100",
    "0000100",      "0000101",      "0000111",      "00000100",     "00000111",
    "000011000",    "0000010111",   "0000011000",   "0000001000",   "00001100111",
    "00001101000",  "00001101100",  "00000110111",  "00000101000",  "00000010111",
    "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010",
    "000011010011", "000011010100", "000011010101", "000011010110", "000011010111",
    "000001101100", "000001101101", "000011011010", "000011011011", "000001010100",
    "000001010101", "000001010110", "000001010111", "000001100100", "000001100101",
    "000001010010", "000001010011", "000000100100", "000000110111", "000000111000",
    "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

// Entry i is the black make-up code for (i + 1) * 64, so 64 to 1728, the same layout as
// kWhiteMakeup.
const char* const kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};

// Make-up codes 1792, 1856, ... 2560, the same for both colours.
const char* const kExtendedMakeup[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

// Added once for each colour, so either table decodes it with run 0.
const char* const kEol = "000000000001";

// The printed code reversed into transmission order.
T4Code transmissionOrder(const char* msbFirst) {
  // Starts with no bits set; only the '1' characters OR bits in.
  T4Code code;
  // Every table string must have at most kT4MaxCodeBits (13) characters, because add fills 2^(13 -
  // length) decoding slots for each code.
  code.length = static_cast<std::uint8_t>(std::strlen(msbFirst));
  for (int i = 0; i < code.length; ++i) {
    // The leftmost printed character is sent first, so character i goes to bit i. For example
    // "1101" becomes 1 + 2 + 8 = 11 with length 4.
    if (msbFirst[i] == '1') code.bits |= static_cast<std::uint16_t>(1u << i);
  }
  return code;
}

}  // namespace

// A function-local static is built once, on the first call, and that construction is thread-safe.
// If the constructor throws, the exception leaves that call and the next call tries to build the
// book again.
const T4CodeBook& T4CodeBook::instance() {
  static const T4CodeBook book;
  return book;
}

T4CodeBook::T4CodeBook() {
  // Colour 0 is white and 1 is black, the same bool index that term_, makeup_ and table_ use.
  for (int colour = 0; colour < 2; ++colour) {
    bool black = colour == 1;
    const char* const* terminating = black ? kBlackTerminating : kWhiteTerminating;
    const char* const* makeup = black ? kBlackMakeup : kWhiteMakeup;
    for (int run = 0; run < 64; ++run) add(black, terminating[run], T4Decode::Terminating, run);
    // i = 0 gives 64 and i = 26 gives 1728.
    for (int i = 0; i < 27; ++i) add(black, makeup[i], T4Decode::Makeup, (i + 1) * 64);
    // i = 12 gives 2560 (kT4MaxMakeup). These codes fill makeup_ slots 27 to 39 of each colour,
    // after the 27 colour-specific ones.
    for (int i = 0; i < 13; ++i) add(black, kExtendedMakeup[i], T4Decode::Makeup, 1792 + i * 64);
    add(black, kEol, T4Decode::Eol, 0);
  }
}

// Stores the encoding form of the code (terminating and make-up only) and spreads its decoding
// entry over every table slot that begins with it.
void T4CodeBook::add(bool black, const char* msbFirst, T4Decode::Kind kind, int run) {
  T4Code code = transmissionOrder(msbFirst);
  if (kind == T4Decode::Terminating) term_[black][run] = code;
  // The slot is run / 64 - 1: 64 goes to 0, 1728 to 26 and 2560 to 39. This is the same formula
  // makeup() uses to read it.
  if (kind == T4Decode::Makeup) makeup_[black][run / 64 - 1] = code;
  // Every 13-bit index whose first bits are this code decodes to it.
  T4Decode entry{kind, code.length, static_cast<std::uint16_t>(run)};
  auto& table = table_[black];
  // The code fills the low bits, and the bits above it are whatever follows in the stream. A 4-bit
  // code therefore fills 2^9 = 512 slots, and a 13-bit code fills one.
  for (std::uint32_t high = 0; high < (1u << (kT4MaxCodeBits - code.length)); ++high) {
    std::uint32_t index = code.bits | (high << code.length);
    // A slot that is already taken means one code is a prefix of another, or the same code appears
    // twice in a colour's tables. A single lookup could then not decide between them, so
    // construction stops with an exception.
    if (table[index].kind != T4Decode::Invalid) {
      throw std::logic_error("fax code tables are not prefix-free");
    }
    table[index] = entry;
  }
}

}  // namespace qp::comm
