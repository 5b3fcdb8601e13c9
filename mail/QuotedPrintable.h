// TQuotedPrintable: the quoted-printable codec between a byte stream and a
// list of text lines.  Encoding reads the stream from its start and appends
// lines of at most 76 characters (a soft break "=" ends every line of a
// paragraph but its last); decoding turns the lines back into bytes, each
// paragraph ending in CR LF, written at the stream's current position.
//
// Escaped as "=XX": control characters (the tab included), "=", bytes of
// 128 and above, a "." that begins a line and a blank that ends a paragraph.
//
// Paragraphs: a CR LF pair, a lone CR and a lone LF each end one, so an
// empty line between two line breaks is kept.  The byte that ends the data
// is always part of its paragraph.  Paragraphs of any length are handled;
// nothing is dropped.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qp {

class TQuotedPrintable {
 public:
  // Neither is owned.  Stream is the source of Encode and the target of
  // Decode; Lines the target of Encode and the source of Decode.
  TQuotedPrintable(std::iostream& Stream, std::vector<std::string>& Lines);

  void Encode();
  void Decode();

  // When set, Encode and Decode stop after the current paragraph.
  bool Cancel = false;

 private:
  std::iostream& stream_;
  std::vector<std::string>& lines_;
};

// Convenience forms over strings.
std::vector<std::string> QuotedPrintableEncode(const std::string& Data);
std::string QuotedPrintableDecode(const std::vector<std::string>& Lines);

}  // namespace qp
