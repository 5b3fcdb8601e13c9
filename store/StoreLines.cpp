// Layouts of the recipient and attachment lines and memo line splitting.
#include "store/StoreLines.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace qp {

int CountTabs(std::string_view line) {
  // Gives the number of fields minus one: "a\tb\tc" gives 2.
  return static_cast<int>(std::count(line.begin(), line.end(), '\t'));
}

// No field is filtered here, so a tab inside a field adds a field when the line is split again.
std::string JoinTabFields(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) line += '\t';
    line += fields[i];
  }
  return line;
}

// Always returns at least one field: "" gives {""}, and "a\t" gives {"a", ""}.
std::vector<std::string> SplitTabFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

namespace {

// Joins the fields of a recipient or attachment line.  A control
// character in a field (a TAB in a file or display name, a line break)
// would split the line or the memo, so it becomes "_".
std::string JoinViews(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) line += '\t';
    for (char c : f) {
      // Bytes below 0x20 and DEL become '_', so a field "a\tb" is written as "a_b" and the line
      // keeps its field count.
      bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      line += control ? '_' : c;
    }
    first = false;
  }
  return line;
}

}  // namespace

std::string MakeRecipientLine(std::string_view name, std::string_view sndType,
                              std::string_view org, std::string_view status,
                              std::string_view mailSystem,
                              std::string_view address,
                              std::string_view localOK) {
  return JoinViews({name, sndType, org, status, mailSystem, address, localOK});
}

bool ReplaceLineStatus(std::string& line, std::string_view from,
                       std::string_view to) {
  std::vector<std::string> fields = SplitTabFields(line);
  // Returns false and leaves the line untouched when it has too few fields or its status field is
  // not exactly from. Only a match rebuilds the line.
  if (static_cast<int>(fields.size()) <= kRecStatus) return false;
  if (fields[kRecStatus] != from) return false;
  fields[kRecStatus] = std::string(to);
  line = JoinTabFields(fields);
  return true;
}

std::string MakeSmtpAttachLine(std::string_view storedName,
                               std::string_view fileName,
                               std::string_view contentType) {
  // This layout has nine fields, with the status as the eighth. MakePollerAttachLine puts the
  // status ninth, after the kind and four "None" values.
  return JoinViews({storedName, fileName, contentType, "None", "None", "None",
                    "", kStatusReady, ""});
}

std::string MakePollerAttachLine(std::string_view storedName,
                                 std::string_view fileName,
                                 std::string_view contentType) {
  std::string kind = AttachmentKind(fileName);
  return JoinViews({storedName, fileName, kind, contentType, "None", "None",
                    "None", "None", kStatusReady});
}

std::string AttachmentKind(std::string_view fileName) {
  // Takes the text between the first and second dots: "report.pdf" gives "pdf", "a.tar.gz" gives
  // "tar", "name." gives "", and a name without a dot gives "UNK".
  size_t first = fileName.find('.');
  if (first == std::string_view::npos) return "UNK";
  size_t second = fileName.find('.', first + 1);
  size_t end = second == std::string_view::npos ? fileName.size() : second;
  return std::string(fileName.substr(first + 1, end - first - 1));
}

std::vector<std::string> SplitMemoLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  // CR LF, a lone CR and a lone LF each end one line. For example, "a\r\nb\rc\n" gives a, b, c. A
  // trailing break adds no empty line, but "\n\n" gives two empty lines.
  while (i < text.size()) {
    char c = text[i];
    if (c != '\r' && c != '\n') {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++i;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinMemoLinesCrLf(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  // Every line gets CR LF, the last one included. The exact size is reserved first.
  for (const std::string& line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string JoinMemoLinesCr(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A CR goes only between lines, so {"a", "b"} gives "a\rb" with no final break.
    if (i != 0) text += '\r';
    text += lines[i];
  }
  return text;
}

void UnstuffOutgoingBody(std::vector<std::string>& lines) {
  // Drops a final "." line, then removes one leading dot from every line starting with "..". For
  // example, "...x" becomes "..x".
  if (!lines.empty() && lines.back() == ".") lines.pop_back();
  for (std::string& line : lines)
    if (line.starts_with("..")) line.erase(0, 1);
}

namespace {
constexpr std::string_view kReturnPathName = "Return-Path:";
}  // namespace

std::string MakeReturnPathLine(std::string_view sender) {
  // An empty sender gives "Return-Path: <>".
  return std::string(kReturnPathName) + " <" + std::string(sender) + ">";
}

bool IsReturnPathLine(std::string_view line) { return AsciiIStartsWith(line, kReturnPathName); }

std::string ReturnPathOf(const std::vector<std::string>& headerLines) {
  for (const std::string& line : headerLines) {
    if (!IsReturnPathLine(line)) continue;
    // The first Return-Path line wins, its name matched in any letter case. The value between the
    // first '<' and the last '>' is taken, or else the whole remainder, and spaces are trimmed.
    // For example, "return-path:  < a@b >" gives "a@b". The result is empty when there is no such
    // line.
    std::string_view value = std::string_view(line).substr(kReturnPathName.size());
    const std::size_t open = value.find('<');
    const std::size_t close = value.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
      value = value.substr(open + 1, close - open - 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace qp
