// Field-wise edit of a spool file's header section.
#include "server/smtp/SpoolHeader.h"

#include <vector>

#include "platform/AsciiText.h"

namespace qp {
namespace {

bool isContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The fields of the section, each with its folded lines and line ends.
std::vector<std::string> splitFields(std::string_view header) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find("\r\n", start);
    // Each line keeps its CRLF; a last line without one runs to the end of the section.
    end = end == std::string_view::npos ? header.size() : end + 2;
    std::string_view line = header.substr(start, end - start);
    // A line starting with a space or tab is folded into the field before it; a leading one stands
    // as its own field.
    if (isContinuation(line) && !fields.empty())
      fields.back().append(line);
    else
      fields.emplace_back(line);
    start = end;
  }
  // So the last field ends as the others do: a last "Subject: x" becomes "Subject: x\r\n".
  if (!fields.empty() && fields.back().size() >= 2 &&
      fields.back().compare(fields.back().size() - 2, 2, "\r\n") != 0)
    fields.back() += "\r\n";
  return fields;
}

std::ptrdiff_t findField(const std::vector<std::string>& fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (AsciiIStartsWith(fields[i], name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::ptrdiff_t findLastField(const std::vector<std::string>& fields, std::string_view name) {
  for (std::size_t i = fields.size(); i-- > 0;)
    if (AsciiIStartsWith(fields[i], name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

}  // namespace

std::string RewriteSpoolHeader(std::string_view header, const std::string& messageIdLine) {
  std::vector<std::string> fields = splitFields(header);
  std::string newId = messageIdLine + "\r\n";
  // Matching is case-insensitive on the field's start, colon included.
  std::ptrdiff_t old = findField(fields, "MESSAGE-ID:");
  if (old < 0) {
    fields.insert(fields.begin(), newId);
  } else {
    fields.erase(fields.begin() + old);
    // For example, [A, Message-ID, B] becomes [A, B, new]; when the old field was last, [A,
    // Message-ID] becomes [A, new].
    std::ptrdiff_t at = old < static_cast<std::ptrdiff_t>(fields.size()) ? old + 1 : old;
    fields.insert(fields.begin() + at, newId);
  }
  std::ptrdiff_t sender = findLastField(fields, "SENDER:");
  if (sender >= 0 && findField(fields, "FROM:") < 0)
    fields.insert(fields.begin() + sender, "From: " + fields[sender].substr(7));
  std::string text;
  for (const auto& field : fields) text += field;
  return text;
}

}  // namespace qp
