// Small routines shared by the serial, modem and fax engines: flag tests,
// buffer inversion and the path and text helpers of the engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qp::comm {

inline bool AnyFlagSet(std::uint32_t flags, std::uint32_t mask) { return (flags & mask) != 0; }

// Inverts every bit of the buffer.
void InvertBuffer(void* buffer, std::size_t length);

inline std::uint32_t MinUnsigned(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

template <typename T>
T* OffsetPointer(T* pointer, std::ptrdiff_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(pointer) + bytes);
}

// What follows the last "/" of a path (the whole text when there is none).
std::string FileNameOfPathZ(const std::string& path);
// At most count (and at most 255) characters from a zero-based position.
std::string SubstringZ(const std::string& text, std::size_t position, std::size_t count);
// The path with "/" appended unless it is empty or already ends in "/".
std::string WithBackslashZ(const std::string& path);
bool FileExistsZ(const std::string& path);
// A short string (at most 255 characters) for a zero-terminated buffer.
std::string ShortToZ(const std::string& text);
// Parses a decimal number into a 16-bit value; true when the whole text
// was a number that fits.
bool ParseWordZ(const std::string& text, std::uint16_t& value);

}  // namespace qp::comm
