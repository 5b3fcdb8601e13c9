// Small types shared by the message parts and the message component: the
// enumerations whose value names make up a message's stored form, the
// attachment transfer encodings with the names the composer writes, and the
// 255-character cut that every text field of the message parts applies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// A list of text lines (message body, header copies, codec output).
using TStringList = std::vector<std::string>;

// How a message carries its attachments: MIME parts, or uuencoded blocks
// after the body.
enum TMsgEncoding { meMIME, meUU };

// Character set of the body text: "us-ascii" or "iso-8859-1".
enum TCharSet { csUSASCII, csISO8859 };

// Message priority: "X-Priority: 5", none, "X-Priority: 1".
enum TPriority { ptLow, ptNormal, ptHigh };

// Attachment transfer encoding; stored as a number, so the values are fixed.
using TAttEncoding = std::uint8_t;
inline constexpr TAttEncoding ae7Bit = 0;
inline constexpr TAttEncoding aeBase64 = 1;
inline constexpr TAttEncoding aeQuotedPrintable = 2;

// The text written after "Content-Transfer-Encoding: " for each encoding.
inline constexpr std::array<std::string_view, 3> AttEncodingNames = {
    "7 bit", "Base64", "Quoted-Printable"};

// Every text field of the message parts holds at most 255 characters.
inline constexpr std::size_t kShortStringMax = 255;

// The first 255 characters of Text.
inline std::string CutShort(std::string Text) {
  if (Text.size() > kShortStringMax) Text.resize(kShortStringMax);
  return Text;
}

}  // namespace qp
