// Small routines on mail header text: quotes,
// parameters of a header value, the bare content type, one
// 'name <address>' text, splitting text into lines and writing a line list
// to a file.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// Splits Text into Lines (appended) at CR LF, a lone CR or a lone LF; a
// break at the very end starts no further, empty line.
void SplitTextLines(std::string_view Text, std::vector<std::string>& Lines);

// Trims blanks and control characters at both ends, then removes every
// double quote at the start and at the end.
std::string StripQuotes(std::string_view Text);

// The value of the 'Key=value' parameter in a header value (letter case of
// the key ignored): quoted, the text up to the closing quote; otherwise up
// to the first blank; one trailing ";" removed.  Empty when Key is absent.
// The first occurrence of Key anywhere counts ("name" also finds the one in
// "filename" when that comes first).
std::string GetParamValue(std::string_view Key, std::string_view Text);

// The parameters of a header value (what follows its first ";"), each as
// written, trimmed, split at the ";" that stand outside double quotes;
// empty pieces are left out.
std::vector<std::string> HeaderParamTexts(std::string_view Text);

// The parameters of a header value as HeaderParamTexts gives them, each
// after "; ", but those whose attribute (letter case ignored, an RFC 2231
// "*" suffix and what follows it too) is one of Omitted: the parameters
// of "text/plain; charset=x; format=flowed" without "charset" are
// "; format=flowed".
std::string ParamsExcept(std::string_view Text, std::initializer_list<std::string_view> Omitted);

// The value of parameter Key given in the RFC 2231 form, as mail programs
// write file names that are long or not ASCII: "Key*=charset'lang'%XX..",
// or cut in pieces "Key*0=", "Key*1*=", ... (letter case of the key
// ignored), the pieces joined in their order and the %XX escapes of the
// pieces marked "*" undone.  The bytes stay in the named character set; a
// control character becomes "_".  Empty when Key is not given in that form.
std::string GetExtendedParamValue(std::string_view Key, std::string_view Text);

// A file name parameter as the mail program gave it: the RFC 2231 form of
// Key when there is one, else the parameter Key itself (a quoted value with
// its escapes undone), else GetParamValue(Key, Text).  The name comes
// whole, however long: the attachment that takes it cuts it to its bound
// keeping its extension (CutFileName).
std::string GetNameParamValue(std::string_view Key, std::string_view Text);

// The text up to the first blank or ";", trimmed: the bare content type of
// a Content-Type value.
std::string FirstToken(std::string_view Text);

// Splits one address text into Name and Address:
//   'John Doe <jdoe>' and '"Doe, J." <jdoe>' (name outside the brackets),
//   'jdoe (John Doe)' (name in parentheses), or the bare address.
// Each value is cut to 255 characters.  A "<" without a ">" after it raises
// qp::Exception "Unable to parse email address" and leaves both unchanged.
void ParseMailAddress(std::string_view Text, std::string& Name, std::string& Address);

// Creates or overwrites FileName with the lines, each ending in CR LF.
// File errors raise EInOutError.
void SaveListToFile(const std::vector<std::string>& List, const std::string& FileName);

}  // namespace qp
