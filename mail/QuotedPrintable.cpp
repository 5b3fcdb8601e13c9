// Quoted-printable codec between a byte stream and a list of lines.
#include "mail/QuotedPrintable.h"

#include <istream>
#include <sstream>

namespace qp {

namespace {

// A soft-broken line holds at most this many characters before its "=";
// with it no encoded line exceeds 76 characters.
constexpr std::size_t kMaxEncodedWidth = 75;
// The preferred number of source characters on one line.
constexpr std::size_t kLineChars = 65;

bool needsEscape(unsigned char c) { return c < 32 || c == '=' || c >= 128; }

std::size_t encodedWidth(unsigned char c) { return needsEscape(c) ? 3 : 1; }

// The message is sent without dot-stuffing, so a "." that begins a line is
// escaped too: the receiving server would otherwise take it away (or end the
// message at a lone "." line).
bool escapedDot(std::size_t index, char c) { return index == 0 && c == '.'; }

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    char ch = text[i];
    if (needsEscape(c) || escapedDot(i, ch)) {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::size_t encodedWidth(std::size_t index, char c) {
  return escapedDot(index, c) ? 3 : encodedWidth(static_cast<unsigned char>(c));
}

// The width of text written as one line.
std::size_t encodedWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) width += encodedWidth(i, text[i]);
  return width;
}

// Splits one paragraph into encoded lines.  A line takes up to 65 source
// characters, fewer when escapes would carry it past 76 encoded characters;
// it breaks before the last blank inside that window when there is one, so
// that the blank begins the next line.
void encodeParagraph(std::string_view para, std::vector<std::string>& lines) {
  if (para.empty()) {
    lines.emplace_back();
    return;
  }
  std::size_t start = 0;
  while (start < para.size()) {
    std::string_view rest = para.substr(start);
    std::string line;
    bool trailingBlank = rest.back() == ' ';
    if (rest.size() <= kLineChars &&
        encodedWidth(rest) + (trailingBlank ? 2 : 0) <= kMaxEncodedWidth + 1) {
      appendEscaped(line, rest);
      // Decoders drop white space at the end of a line; a blank that ends
      // the paragraph must survive them.
      if (trailingBlank) line.replace(line.size() - 1, 1, "=20");
      lines.push_back(std::move(line));
      return;
    }
    std::size_t window = 0;
    std::size_t width = 0;
    while (window < kLineChars && window < rest.size()) {
      std::size_t w = encodedWidth(window, rest[window]);
      if (width + w > kMaxEncodedWidth) break;
      width += w;
      ++window;
    }
    std::size_t end = window;
    for (std::size_t j = std::min(window, rest.size() - 1); j >= 1; --j) {
      if (rest[j] == ' ') {
        end = j;
        break;
      }
    }
    appendEscaped(line, rest.substr(0, end));
    line.push_back('=');
    lines.push_back(std::move(line));
    start += end;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Replaces each "=XX" of hexadecimal digits by its byte; any other "=" is
// kept as it stands.
void appendDecoded(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
}

}  // namespace

TQuotedPrintable::TQuotedPrintable(std::iostream& Stream, std::vector<std::string>& Lines)
    : stream_(Stream), lines_(Lines) {}

void TQuotedPrintable::Encode() {
  using Traits = std::char_traits<char>;
  stream_.clear();
  std::streambuf* source = stream_.rdbuf();
  if (source == nullptr) return;
  source->pubseekpos(0, std::ios::in);
  std::string para;
  while (!Cancel && !Traits::eq_int_type(source->sgetc(), Traits::eof())) {
    para.clear();
    while (true) {
      Traits::int_type c = source->sbumpc();
      if (Traits::eq_int_type(c, Traits::eof())) break;
      char ch = Traits::to_char_type(c);
      // The byte that ends the data belongs to its paragraph, whatever it is.
      if (Traits::eq_int_type(source->sgetc(), Traits::eof())) {
        para.push_back(ch);
        break;
      }
      if (ch == '\r') {
        if (source->sgetc() == '\n') source->sbumpc();
        break;
      }
      if (ch == '\n') break;
      para.push_back(ch);
    }
    encodeParagraph(para, lines_);
  }
}

void TQuotedPrintable::Decode() {
  std::string para;
  for (const std::string& line : lines_) {
    bool soft = !line.empty() && line.back() == '=';
    std::string_view text(line);
    if (soft) text.remove_suffix(1);
    appendDecoded(para, text);
    if (soft) continue;
    if (para.empty() || para.back() != '\x1A') para.append("\r\n");
    stream_.write(para.data(), static_cast<std::streamsize>(para.size()));
    para.clear();
    if (Cancel) return;
  }
  // A soft break on the very last line: its text still counts.
  if (!para.empty()) stream_.write(para.data(), static_cast<std::streamsize>(para.size()));
}

std::vector<std::string> QuotedPrintableEncode(const std::string& Data) {
  std::stringstream stream(Data, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<std::string> lines;
  TQuotedPrintable(stream, lines).Encode();
  return lines;
}

std::string QuotedPrintableDecode(const std::vector<std::string>& Lines) {
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  std::vector<std::string> copy = Lines;
  TQuotedPrintable(stream, copy).Decode();
  return stream.str();
}

}  // namespace qp
