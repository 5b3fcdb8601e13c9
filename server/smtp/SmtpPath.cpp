// Reading the reverse-path of MAIL FROM: and checking a recipient's domain.
#include "server/smtp/SmtpPath.h"

#include <arpa/inet.h>

#include <algorithm>

namespace qp {
namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The end of the path that begins at from: the position of the closing
// bracket (bracketed) or of the blank or end that follows it (bare);
// npos when the text there is no path.  Within quotes anything goes, a
// backslash taking the next character with it.
std::size_t pathEnd(std::string_view text, std::size_t from, bool bracketed) {
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        if (++i == text.size()) return std::string_view::npos;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '>') {
      return bracketed ? i : std::string_view::npos;
    } else if (c == ' ') {
      return bracketed ? std::string_view::npos : i;
    } else if (c == '<') {
      return std::string_view::npos;
    }
  }
  return bracketed || quoted ? std::string_view::npos : text.size();
}

// The mailbox of a path that may begin with a source route.
std::optional<std::string> withoutSourceRoute(std::string_view path) {
  if (path.empty() || path.front() != '@') return std::string(path);
  const std::size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon + 1 == path.size()) return std::nullopt;
  return std::string(path.substr(colon + 1));
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> ParseReversePath(std::string_view argument) {
  if (std::any_of(argument.begin(), argument.end(), isControl)) return std::nullopt;
  std::size_t begin = argument.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  const bool bracketed = argument[begin] == '<';
  if (bracketed) ++begin;
  const std::size_t end = pathEnd(argument, begin, bracketed);
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t rest = bracketed ? end + 1 : end;
  // Parameters (SIZE=, BODY=) follow the path after a blank.
  if (rest < argument.size() && argument[rest] != ' ') return std::nullopt;
  if (!bracketed && end == begin) return std::nullopt;
  return withoutSourceRoute(argument.substr(begin, end - begin));
}

std::string WithoutSourceRoute(std::string_view argument) {
  const bool bracketed = argument.starts_with('<');
  const std::string_view path = bracketed ? argument.substr(1) : argument;
  if (!path.starts_with('@') || path.find(':') == std::string_view::npos) return std::string(argument);
  const std::optional<std::string> mailbox = withoutSourceRoute(path);
  if (!mailbox) return bracketed ? "<>" : "";
  return bracketed ? "<" + *mailbox : *mailbox;
}

bool LocalPartValid(std::string_view user) {
  bool quoted = false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (std::string_view(":(),;[]\\").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

TDomainFault DomainFault(std::string_view domain) {
  if (domain.empty()) return TDomainFault::kNoLabel;
  if (domain.front() == '[') return TDomainFault::kIpAddress;
  std::size_t start = 0;
  std::string_view last;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    last = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (last.empty()) return TDomainFault::kEmptyLabel;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // No top-level domain is all digits (RFC 1123): such a name is an IPv4
  // address, whole or shortened; one with colons is an IPv6 address.
  if (allDigits(last)) return TDomainFault::kIpAddress;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(domain).c_str(), &v6) == 1) return TDomainFault::kIpAddress;
  return TDomainFault::kNone;
}

}  // namespace qp
