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
#include <string_view>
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

// Decodes quoted-printable lines handed over one at a time, appending the
// bytes to Target: a line ending in "=" runs on into the next; "=" and two
// hexadecimal digits give that byte, any other "=" stays; every paragraph
// (up to a line without the soft break) ends in CR LF, unless its last byte
// is the end-of-file character (code 26).
class TQuotedPrintableDecoder {
 public:
  explicit TQuotedPrintableDecoder(std::string& Target) : out_(Target), paragraph_(Target.size()) {}

  void Line(std::string_view Text);
  // True while the last line was soft-broken: its paragraph goes on.
  bool InParagraph() const { return soft_; }
  // The next paragraph starts at the target's present end (after the
  // caller took the bytes away).
  void Restart() { paragraph_ = out_.size(); }
  // Takes back the CR LF that the last line added, if it added one: in a
  // MIME part the line break before a delimiter belongs to the delimiter.
  void DropLastLineEnd() {
    if (!lineEndAdded_) return;
    out_.resize(out_.size() - 2);
    lineEndAdded_ = false;
  }

 private:
  static int HexValue(char c);

  std::string& out_;
  std::size_t paragraph_;
  bool soft_ = false;
  bool lineEndAdded_ = false;
};

// Convenience forms over strings.
std::vector<std::string> QuotedPrintableEncode(const std::string& Data);
std::string QuotedPrintableDecode(const std::vector<std::string>& Lines);
// The encoded lines of Data appended to Out, each ending in CR LF (the form
// the composer writes).
void AppendQuotedPrintableText(std::string_view Data, std::string& Out);

}  // namespace qp
