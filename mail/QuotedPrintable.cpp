// Quoted-printable codec between a byte stream and a list of lines.
#include "mail/QuotedPrintable.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <streambuf>

namespace qp {

namespace {

// A soft-broken line holds at most this many characters before its "=";
// with it no encoded line exceeds 76 characters.
constexpr std::size_t kMaxEncodedWidth = 75;
// The preferred number of source characters on one line.
constexpr std::size_t kLineChars = 65;

constexpr char kHex[] = "0123456789ABCDEF";

// Encoded width of every byte: 3 for those written "=XX", else 1.  Control
// characters (the tab included), "=" and bytes of 128 and above are escaped;
// blanks never are.
struct WidthTable {
  unsigned char width[256];
  constexpr WidthTable() : width() {
    for (int c = 0; c < 256; ++c) width[c] = (c < 32 || c == '=' || c >= 128) ? 3 : 1;
  }
};
constexpr WidthTable kWidth;

// The message is sent without dot-stuffing, so a "." that begins a line is
// escaped too: the receiving server would otherwise take it away (or end the
// message at a lone "." line).
inline std::size_t widthAt(std::size_t index, char c) {
  if (index == 0 && c == '.') return 3;
  return kWidth.width[static_cast<unsigned char>(c)];
}

// Writes the byte at Index of a line as it is encoded; returns the new end.
inline char* putEncoded(char* w, std::size_t index, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (kWidth.width[u] == 1 && !(index == 0 && c == '.')) {
    *w++ = c;
    return w;
  }
  w[0] = '=';
  w[1] = kHex[u >> 4];
  w[2] = kHex[u & 15];
  return w + 3;
}

// Whether every character of Text stands as it is.
inline bool isPlain(std::string_view text) {
  unsigned char wide = 0;
  for (char c : text) wide |= kWidth.width[static_cast<unsigned char>(c)];
  return wide == 1;
}

// Whether Text, encoded, makes a last line of at most 76 characters.
inline bool fitsOneLine(std::string_view text) {
  std::size_t total = text[0] == '.' ? 2 : 0;
  for (char c : text) total += kWidth.width[static_cast<unsigned char>(c)];
  if (text.back() == ' ') total += 2;
  return total <= kMaxEncodedWidth + 1;
}

// Decoders drop white space at the end of a line; a blank that ends the
// paragraph (the last character of Out) must survive them: it becomes "=20".
void escapeTrailingBlank(std::string& out) { out.replace(out.size() - 1, 1, "=20"); }

// Appends Text encoded as one line.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  if (text[0] == '.') {
    out.append("=2E", 3);
    i = 1;
  }
  while (i < text.size()) {
    // Runs of characters that stand as they are go in one piece.
    std::size_t run = i;
    while (run < text.size() && kWidth.width[static_cast<unsigned char>(text[run])] == 1) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto u = static_cast<unsigned char>(text[run]);
    const char escape[3] = {'=', kHex[u >> 4], kHex[u & 15]};
    out.append(escape, 3);
    i = run + 1;
  }
}

// Splits one paragraph into encoded lines.  A line takes up to 65 source
// characters, fewer when escapes would carry it past 76 encoded characters;
// it breaks before the last blank inside that window (or the blank just
// after it) when there is one, so that the blank begins the next line.
// Each line's characters are appended to Out and EndLine(Out) is called
// after each.
template <class EndLine>
void encodeParagraph(std::string_view para, std::string& out, EndLine& endLine) {
  if (para.empty()) {
    endLine(out);
    return;
  }
  // One line, encoded: at most 65 characters of three, "=20" and "=".
  char line[kLineChars * 3 + 8];
  std::size_t start = 0;
  while (start < para.size()) {
    const std::string_view rest = para.substr(start);
    if (rest.size() <= kLineChars && fitsOneLine(rest)) {
      appendEscaped(out, rest);
      if (rest.back() == ' ') escapeTrailingBlank(out);
      endLine(out);
      return;
    }
    // The common case: a full window of characters that stand as they are.
    if (rest.size() > kLineChars && rest[0] != '.' && isPlain(rest.substr(0, kLineChars))) {
      std::size_t end = kLineChars;
      if (rest[kLineChars] != ' ') {
        const std::size_t blank = rest.substr(1, kLineChars - 1).rfind(' ');
        if (blank != std::string_view::npos) end = blank + 1;
      }
      out.append(rest.data(), end);
      out.push_back('=');
      endLine(out);
      start += end;
      continue;
    }
    // The window: as many characters as fit both limits, encoded as they
    // are taken; the last blank in it (not the first character) is noted.
    const std::size_t most = std::min(kLineChars, rest.size());
    char* w = line;
    std::size_t window = 0;
    std::size_t width = 0;
    std::size_t blank = 0;
    char* blankAt = nullptr;
    for (; window < most; ++window) {
      const char c = rest[window];
      const std::size_t cw = widthAt(window, c);
      if (width + cw > kMaxEncodedWidth) break;
      if (c == ' ' && window > 0) {
        blank = window;
        blankAt = w;
      }
      width += cw;
      w = putEncoded(w, window, c);
    }
    if (rest.size() <= kLineChars) {
      // The rest as the last line, when it fits: a last character one
      // escape past the window's limit still does.
      std::size_t total = width;
      for (std::size_t i = window; i < rest.size(); ++i) total += widthAt(i, rest[i]);
      const bool trailingBlank = rest.back() == ' ';
      if (total + (trailingBlank ? 2 : 0) <= kMaxEncodedWidth + 1) {
        for (std::size_t i = window; i < rest.size(); ++i) w = putEncoded(w, i, rest[i]);
        out.append(line, static_cast<std::size_t>(w - line));
        if (trailingBlank) escapeTrailingBlank(out);
        endLine(out);
        return;
      }
    }
    std::size_t end = window;
    if (!(window < rest.size() && rest[window] == ' ') && blankAt != nullptr) {
      end = blank;
      w = blankAt;
    }
    *w++ = '=';
    out.append(line, static_cast<std::size_t>(w - line));
    endLine(out);
    start += end;
  }
}

// Encodes Data paragraph by paragraph.  A CR LF pair, a lone CR and a lone
// LF each end a paragraph; the byte that ends the data always belongs to its
// paragraph, whatever it is.  Cancel, when given and set, stops the work
// between paragraphs.
template <class EndLine>
void encodeData(std::string_view data, std::string& out, EndLine& endLine, const bool* cancel) {
  std::size_t pos = 0;
  const std::size_t size = data.size();
  while (pos < size && !(cancel != nullptr && *cancel)) {
    // The first line break before the data's last byte.
    std::size_t brk = pos;
    while (brk + 1 < size && data[brk] != '\r' && data[brk] != '\n') ++brk;
    if (brk + 1 >= size) {
      encodeParagraph(data.substr(pos), out, endLine);
      return;
    }
    encodeParagraph(data.substr(pos, brk - pos), out, endLine);
    pos = brk + 1;
    if (data[brk] == '\r' && data[pos] == '\n') ++pos;
  }
}

}  // namespace

void TQuotedPrintableDecoder::Line(std::string_view Text) {
  const bool soft = !Text.empty() && Text.back() == '=';
  if (soft) Text.remove_suffix(1);
  while (!Text.empty()) {
    const std::size_t at = Text.find('=');
    out_.append(Text.substr(0, at));
    if (at == std::string_view::npos) break;
    const int high = at + 2 < Text.size() ? HexValue(Text[at + 1]) : -1;
    const int low = high >= 0 ? HexValue(Text[at + 2]) : -1;
    if (low >= 0) {
      out_ += static_cast<char>(high * 16 + low);
      Text.remove_prefix(at + 3);
    } else {
      out_ += '=';
      Text.remove_prefix(at + 1);
    }
  }
  soft_ = soft;
  lineEndAdded_ = false;
  if (soft) return;
  if (out_.size() == paragraph_ || out_.back() != '\x1A') {
    out_ += "\r\n";
    lineEndAdded_ = true;
  }
  paragraph_ = out_.size();
}

int TQuotedPrintableDecoder::HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

TQuotedPrintable::TQuotedPrintable(std::iostream& Stream, std::vector<std::string>& Lines)
    : stream_(Stream), lines_(Lines) {}

void TQuotedPrintable::Encode() {
  stream_.clear();
  std::streambuf* source = stream_.rdbuf();
  if (source == nullptr) return;
  source->pubseekpos(0, std::ios::in);
  const std::string data(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>{});
  std::string line;
  auto endLine = [this](std::string& text) {
    lines_.push_back(text);
    text.clear();
  };
  encodeData(data, line, endLine, &Cancel);
}

void TQuotedPrintable::Decode() {
  std::string para;
  TQuotedPrintableDecoder decoder(para);
  for (const std::string& line : lines_) {
    decoder.Line(line);
    if (!decoder.InParagraph()) {  // a paragraph is complete
      stream_.write(para.data(), static_cast<std::streamsize>(para.size()));
      para.clear();
      decoder.Restart();
      if (Cancel) return;
    }
  }
  // A soft break on the very last line: its text still counts.
  if (!para.empty()) stream_.write(para.data(), static_cast<std::streamsize>(para.size()));
}

std::vector<std::string> QuotedPrintableEncode(const std::string& Data) {
  std::vector<std::string> lines;
  std::string line;
  auto endLine = [&lines](std::string& text) {
    lines.push_back(text);
    text.clear();
  };
  encodeData(Data, line, endLine, nullptr);
  return lines;
}

void AppendQuotedPrintableText(std::string_view Data, std::string& Out) {
  auto endLine = [](std::string& text) { text.append("\r\n", 2); };
  encodeData(Data, Out, endLine, nullptr);
}

std::string QuotedPrintableDecode(const std::vector<std::string>& Lines) {
  std::string text;
  TQuotedPrintableDecoder decoder(text);
  for (const std::string& line : Lines) decoder.Line(line);
  return text;
}

}  // namespace qp
