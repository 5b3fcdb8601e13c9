// Test helpers shared by the mail tools (tests/tools/msgdump, msgcompose)
// and the differential tests: a stable JSON form of a parsed message, its
// leaf parts reduced the way the peer readers (tests/mail/peers/pydump.py,
// tests/tools/gmimedump.c) reduce theirs, and a small JSON reader for the
// peers' output and the compose descriptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mail/Message.h"
#include "tests/mail/Sha256.h"

namespace qp::test {

// ---- JSON -----------------------------------------------------------------

struct JsonValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> fields;

  bool isNull() const { return kind == Null; }
  // Looks up a key and, when it is missing, returns a shared static Null value instead of
  // throwing, so chains like V["a"]["b"] are safe to write. On a non-object value `fields` is
  // empty, so any lookup yields Null.
  const JsonValue& operator[](const std::string& key) const {
    static const JsonValue none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view Text) : s_(Text) {}
  // Parses exactly one value and then allows only whitespace after it, so input such as "1 2"
  // throws "trailing text".
  JsonValue read() {
    JsonValue v = value();
    skip();
    if (p_ != s_.size()) fail("trailing text");
    return v;
  }

 private:
  // Every parse error becomes a std::runtime_error whose message carries the byte offset `p_` at
  // which parsing stopped.
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(p_));
  }
  void skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  // Skips whitespace first and consumes the character only when it matches, so callers can probe
  // for an optional ',' or closing bracket.
  bool take(char c) {
    skip();
    if (p_ < s_.size() && s_[p_] == c) return ++p_, true;
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail("unexpected character");
  }
  // Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 is below 0x800, so it becomes
  // 0xC0|(0xE9>>6)=0xC3 followed by 0x80|(0xE9&0x3F)=0xA9.
  static void putUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four characters at `p_` as base-16 and advances past them.
  std::uint32_t hex4() {
    if (p_ + 4 > s_.size()) fail("short escape");
    const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(std::string(s_.substr(p_, 4)), nullptr, 16));
    p_ += 4;
    return v;
  }
  // Escapes not listed below (\", \\, \/) reach the default case, which appends the escaped
  // character itself.
  std::string string() {
    expect('"');
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) fail("bad escape");
      c = s_[p_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && p_ + 6 <= s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
            p_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          putUtf8(out, cp);
          break;
        }
        default: out += c;
      }
    }
    // The loop ends either at a closing quote or at the end of input, and only the first of these
    // is accepted.
    if (p_ >= s_.size()) fail("unterminated string");
    ++p_;
    return out;
  }
  // Chooses the kind from the first non-whitespace character and leaves `p_` just past the value
  // it consumed.
  JsonValue value() {
    skip();
    if (p_ >= s_.size()) fail("no value");
    JsonValue v;
    const char c = s_[p_];
    if (c == '{') {
      v.kind = JsonValue::Object;
      ++p_;
      // Handles "{}" here because the do-while below always expects at least one key.
      if (take('}')) return v;
      do {
        skip();
        std::string key = string();
        expect(':');
        // Fields live in a std::map, so a duplicated key keeps the last value read.
        v.fields[key] = value();
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      v.kind = JsonValue::Array;
      ++p_;
      if (take(']')) return v;
      do v.items.push_back(value());
      while (take(','));
      expect(']');
    } else if (c == '"') {
      v.kind = JsonValue::String;
      v.text = string();
    } else if (s_.substr(p_, 4) == "null") {
      p_ += 4;
    } else if (s_.substr(p_, 4) == "true") {
      v.kind = JsonValue::Bool;
      v.boolean = true;
      p_ += 4;
    } else if (s_.substr(p_, 5) == "false") {
      v.kind = JsonValue::Bool;
      p_ += 5;
    } else {
      // Anything else is parsed as a number by std::stod over at most 40 characters, and `used`
      // moves `p_` past the digits. Text that is not a number makes std::stod throw
      // std::invalid_argument rather than a "JSON:" error.
      v.kind = JsonValue::Number;
      std::size_t used = 0;
      v.number = std::stod(std::string(s_.substr(p_, 40)), &used);
      p_ += used;
    }
    return v;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

inline JsonValue ParseJson(std::string_view Text) { return JsonReader(Text).read(); }

// A JSON string literal for bytes: valid UTF-8 stays as it is; otherwise
// each byte of 128 or above is written as \u00XX.
inline std::string JsonString(std::string_view Bytes) {
  // The first pass decides for the whole string whether it is UTF-8, so a single bad sequence
  // causes every byte of 0x80 or above to be escaped.
  bool utf8 = true;
  for (std::size_t i = 0; i < Bytes.size() && utf8;) {
    const auto c = static_cast<unsigned char>(Bytes[i]);
    // Gets the sequence length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
    // gives 4. A stray continuation byte or 0xF8 and above gives 0, which is invalid. For example,
    // 0xC3>>5 is 6, so the length is 2.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > Bytes.size()) utf8 = false;
    for (std::size_t k = 1; utf8 && k < n; ++k)
      if ((static_cast<unsigned char>(Bytes[i + k]) & 0xC0) != 0x80) utf8 = false;
    i += n == 0 ? 1 : n;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : Bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x80 && !utf8)) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// ---- Leaf parts -----------------------------------------------------------

// One leaf part as every reader reports it: "sha256" of the decoded bytes,
// "text256" of the same bytes with line ends folded to LF and trailing line
// ends dropped.  A missing digest (message/rfc822 parts of the peers)
// matches any content.
struct Leaf {
  // `name` is absent for the body and for parser-made names, and `binary` means the part was
  // base64.
  std::optional<std::string> name;
  std::string type;
  bool binary = false;
  long long size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> text256;
};

// Turns CRLF and a lone CR into LF and then strips trailing LFs. For example, "a\r\nb\rc\n\n"
// becomes "a\nb\nc".
inline std::string FoldLineEnds(std::string_view Data) {
  std::string out;
  out.reserve(Data.size());
  for (std::size_t i = 0; i < Data.size(); ++i) {
    if (Data[i] == '\r') {
      if (i + 1 < Data.size() && Data[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += Data[i];
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Both digests are always set here, so only LeafFromJson can produce a Leaf with a missing digest.
inline Leaf MakeLeaf(std::optional<std::string> Name, std::string Type, bool Binary, std::string_view Data) {
  Leaf leaf;
  leaf.name = std::move(Name);
  leaf.type = std::move(Type);
  leaf.binary = Binary;
  leaf.size = static_cast<long long>(Data.size());
  leaf.sha256 = Sha256Hex(Data);
  leaf.text256 = Sha256Hex(FoldLineEnds(Data));
  return leaf;
}

// Whether Name is one the parser made up ("att.N", "_alt.N").
inline bool IsGeneratedName(const std::string& Name) {
  // A name counts as generated only if a prefix is followed by one or more digits and nothing
  // else: "att.12" matches, while "att." and "att.1a" do not.
  for (std::string_view prefix : {"att.", "_alt."}) {
    if (Name.rfind(prefix, 0) != 0 || Name.size() == prefix.size()) continue;
    if (Name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) return true;
  }
  return false;
}

// Puts LF between lines with no trailing LF, so an empty list gives "".
inline std::string JoinBody(const TStringList& Lines) {
  std::string text;
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += Lines[i];
  }
  return text;
}

// The body (when it has lines) and then every attachment, in order.
// Generated names count as no name.
inline std::vector<Leaf> LeavesOf(const TmsCustomMessage& Message) {
  std::vector<Leaf> leaves;
  // The body leaf is added only when the body has lines; it has no name and the fixed type "body".
  if (!Message.Body().empty()) leaves.push_back(MakeLeaf(std::nullopt, "body", false, JoinBody(Message.Body())));
  const TmsAttList& atts = Message.Attachments();
  for (int i = 0; i < atts.Count(); ++i) {
    const TmsAttItem& item = atts[i];
    std::optional<std::string> name;
    if (!IsGeneratedName(item.FileName())) name = item.FileName();
    // A leaf is marked binary only when the attachment's encoding is aeBase64.
    leaves.push_back(MakeLeaf(name, item.ContentType(), item.Encoding() == aeBase64, item.Data()));
  }
  return leaves;
}

// Fields missing from the JSON read as the static Null, giving an empty type, binary false and
// size 0. Name and digests stay empty unless they are JSON strings. The size is truncated from a
// double.
inline Leaf LeafFromJson(const JsonValue& V) {
  Leaf leaf;
  if (V["name"].kind == JsonValue::String) leaf.name = V["name"].text;
  leaf.type = V["type"].text;
  leaf.binary = V["binary"].boolean;
  leaf.size = static_cast<long long>(V["size"].number);
  if (V["sha256"].kind == JsonValue::String) leaf.sha256 = V["sha256"].text;
  if (V["text256"].kind == JsonValue::String) leaf.text256 = V["text256"].text;
  return leaf;
}

// ---- The stable JSON form of a parsed message -----------------------------

inline std::string AddressJson(const TmsMailAddress& A) {
  return "{\"name\":" + JsonString(A.Name()) + ",\"address\":" + JsonString(A.Address()) + "}";
}

inline std::string AddressListJson(const TmsAddressList& L) {
  std::string out = "[";
  // A comma is placed before every element except the first.
  for (int i = 0; i < L.Count(); ++i) out += (i ? "," : "") + AddressJson(L[i]);
  return out + "]";
}

inline std::string LeafJson(const Leaf& L) {
  // Absent optionals are written as JSON null, which LeafFromJson reads back as absent.
  std::string out = "{\"name\":" + (L.name ? JsonString(*L.name) : std::string("null"));
  out += ",\"type\":" + JsonString(L.type) + ",\"binary\":" + (L.binary ? "true" : "false");
  out += ",\"size\":" + std::to_string(L.size);
  out += ",\"sha256\":" + (L.sha256 ? JsonString(*L.sha256) : std::string("null"));
  out += ",\"text256\":" + (L.text256 ? JsonString(*L.text256) : std::string("null")) + "}";
  return out;
}

// One line of JSON: sender, recipients, subject, content type, transfer
// style, character set, body text, the attachments (name, type, encoding,
// size, SHA-256) and the leaves as the peers report them.
inline std::string DumpJson(TmsMessage& Message, const std::string& File) {
  // Attachment encoding values 0 to 2 index this table, and any other value is printed as "7bit".
  static constexpr const char* encodings[] = {"7bit", "base64", "quoted-printable"};
  std::string out = "{\"file\":" + JsonString(File);
  out += ",\"from\":" + AddressJson(Message.Sender());
  out += ",\"to\":" + AddressListJson(Message.Recipients());
  out += ",\"cc\":" + AddressListJson(Message.CC());
  out += ",\"subject\":" + JsonString(Message.Subject());
  out += ",\"contentType\":" + JsonString(Message.ContentType());
  // Only two outcomes are written for each field: uu or mime, and iso-8859-1 for csISO8859 with
  // us-ascii for every other character set.
  out += std::string(",\"encoding\":\"") + (Message.Encoding() == meUU ? "uu" : "mime") + "\"";
  out += std::string(",\"charset\":\"") + (Message.CharSet() == csISO8859 ? "iso-8859-1" : "us-ascii") + "\"";
  out += ",\"body\":" + JsonString(JoinBody(Message.Body()));
  out += ",\"attachments\":[";
  const TmsAttList& atts = Message.Attachments();
  for (int i = 0; i < atts.Count(); ++i) {
    const TmsAttItem& item = atts[i];
    out += (i ? "," : "");
    out += "{\"name\":" + JsonString(item.FileName()) + ",\"type\":" + JsonString(item.ContentType());
    out += std::string(",\"encoding\":\"") + encodings[item.Encoding() < 3 ? item.Encoding() : 0] + "\"";
    // The size is the byte count of the attachment's data, the same bytes that are hashed on the
    // next line.
    out += ",\"size\":" + std::to_string(item.Data().size());
    out += ",\"sha256\":" + JsonString(Sha256Hex(item.Data())) + "}";
  }
  out += "],\"leaves\":[";
  // Each attachment appears twice in the output: under "attachments" with its generated name kept,
  // and under "leaves" with that name dropped and the body leaf placed first.
  const std::vector<Leaf> leaves = LeavesOf(Message);
  for (std::size_t i = 0; i < leaves.size(); ++i) out += (i ? "," : "") + LeafJson(leaves[i]);
  return out + "]}";
}

}  // namespace qp::test
