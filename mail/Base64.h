// Base64 line codec (RFC 2045 alphabet, "=" padding), one line at a time:
// the composer encodes attachments 57 bytes to a 76-character line, the
// parser decodes Base64 parts line by line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

// "A".."Z", "a".."z", "0".."9", "+", "/".
inline constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for an alphabet character, 255 for "=".  Any other character raises
// EInOutError "Invalid Character".
unsigned char Base64CharValue(char C);

// Decodes one line.  Characters outside the alphabet (blanks, line breaks,
// anything else) are skipped, as a decoder must; the data ends at the first
// "=".  A last group of two or three characters gives one or two bytes; a
// lone last character gives nothing.  The result is never cut.
std::string Base64DecodeLine(std::string_view Source);

// Decodes Base64 text line by line straight into Target (appended), as a
// MIME part's data arrives: characters outside the alphabet are skipped; a
// group of four may run on into the next line; "=" ends the data of its
// line, and the group it cuts short gives its one or two bytes at once.
// Text after that, on the following lines, is decoded again (a part made of
// several Base64 pieces).  Finish gives the bytes of a short last group.
class TBase64Appender {
 public:
  explicit TBase64Appender(std::string& Target) : out_(Target) {}

  void Line(std::string_view Text);
  void Finish();

 private:
  std::string& out_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

// Decodes a Base64 text handed over line by line when a group of four
// characters may run across a line break, as RFC 2045 allows: each call
// returns the bytes its line completes, Finish those of a short last group.
// Characters outside the alphabet are skipped; the data ends at "=".
class TBase64Decoder {
 public:
  TBase64Decoder() = default;
  TBase64Decoder(const TBase64Decoder&) = delete;
  TBase64Decoder& operator=(const TBase64Decoder&) = delete;

  std::string DecodeLine(std::string_view Line);
  std::string Finish();

 private:
  std::string out_;
  TBase64Appender appender_{out_};
  bool ended_ = false;
};

// Encodes the bytes of Source, padded with "=" to a multiple of four
// characters (57 bytes give 76 characters).
std::string Base64EncodeLine(std::string_view Source);

// The same encoding appended to Out (no line end added).
void AppendBase64Line(std::string_view Source, std::string& Out);

}  // namespace qp
