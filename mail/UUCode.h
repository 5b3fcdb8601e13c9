// Uuencode line codec and the "begin" line of a uuencoded block.  The value
// 0 is written as the backquote; on reading, the blank is taken as 0 too, as
// older encoders write it.  A line starts with the character of its byte
// count (at most 63, normally 45).
#pragma once

#include <string>
#include <string_view>

namespace qp {

// The backquote, then "!" to "_".
inline constexpr std::string_view UUAlphabet =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

// 0..63: "!".."_" give the code minus 32, the backquote and the blank 0.
// Any other character raises EInOutError "Invalid Character".
unsigned char UUCharValue(char C);

// Decodes one line: the first character gives the byte count, the rest
// groups of four characters (a short last group is filled with 0).  An empty
// line gives nothing.
std::string UUDecodeLine(std::string_view Source);

// Encodes up to 63 bytes as one line (45 bytes give 61 characters), without
// padding characters.  More than 63 bytes raise EInOutError.
std::string UUEncodeLine(std::string_view Source);

// Whether the line opens a uuencoded block: "BEGIN" in any letter case, at
// least 9 characters, and a three-digit mode after the blank.
bool IsUUBegin(std::string_view Line);

// The file name of a "begin" line: what follows "begin mmm ", up to the
// first blank, or between double quotes when it is quoted.
std::string UUFileName(std::string_view Line);

}  // namespace qp
