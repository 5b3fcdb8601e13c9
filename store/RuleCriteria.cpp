// Criterion tests: the comparisons, and the message field each object names.
#include "store/RuleCriteria.h"

#include <optional>
#include <string_view>

#include "platform/AsciiText.h"
#include "store/StoreLines.h"
#include "store/TVMsg.h"

namespace qp {
namespace {

enum class Comparison { kContains, kMatches, kStartsWith, kEndsWith };

// The keywords must match exactly, case included. "Contains" or any other text gives nullopt, and
// the criterion never matches.
std::optional<Comparison> ComparisonOf(std::string_view criteria) {
  if (criteria == "contains") return Comparison::kContains;
  if (criteria == "matches") return Comparison::kMatches;
  if (criteria == "starts with") return Comparison::kStartsWith;
  if (criteria == "ends with") return Comparison::kEndsWith;
  return std::nullopt;
}

// Empty text is never contained (the editor's rules were written so).
bool Contains(std::string_view field, std::string_view text) {
  // The search is case-sensitive. Empty text fails even though find would report it at position 0.
  return !text.empty() && field.find(text) != std::string_view::npos;
}

// Both sides are upper-cased in ASCII first, so "abc" is found in "xABCy".
bool ContainsIgnoringCase(std::string_view field, std::string_view text) {
  return Contains(AsciiUpper(field), AsciiUpper(text));
}

bool EndsWithIgnoringCase(std::string_view field, std::string_view text) {
  if (text.size() > field.size()) return false;
  return AsciiIEquals(field.substr(field.size() - text.size()), text);
}

// contains is case-sensitive containment. matches is whole-field equality ignoring case. starts
// with is case-insensitive containment. ends with is a case-insensitive suffix test.
bool Compare(Comparison how, std::string_view field, std::string_view text) {
  switch (how) {
    case Comparison::kContains: return Contains(field, text);
    case Comparison::kMatches: return AsciiIEquals(field, text);
    case Comparison::kStartsWith: return ContainsIgnoringCase(field, text);
    case Comparison::kEndsWith: return EndsWithIgnoringCase(field, text);
  }
  // This is reached only for a value outside the four enumerators.
  return false;
}

// The text an object names, for the objects every comparison knows.
std::optional<std::string> FieldOf(std::string_view object, const TTVMsg& message) {
  // Memo and headers are joined into one text, so a single comparison covers all their lines.
  if (object == "From:") return message.FRID;
  if (object == "Subject:") return message.SUBJECT;
  if (object == "Memo:") return JoinMemoLinesCrLf(message.Memo);
  if (object == "Headers") return JoinMemoLinesCrLf(message.TRACE);
  return std::nullopt;
}

// True at the first original recipient whose address passes the comparison. An empty ORIGTOID list
// gives false.
bool AnyOriginalRecipient(Comparison how, const TTVMsg& message, std::string_view text) {
  for (int i = 0; i < message.ORIGTOID.Count(); ++i)
    if (Compare(how, message.ORIGTOID[i].Address(), text)) return true;
  return false;
}

// "Current week:" tests the sender address against the day number; what
// the editor meant by it is unknown, so it keeps the meaning it always had.
bool CurrentWeekMatches(Comparison how, const TTVMsg& message, std::string_view text,
                        char day) {
  // Empty text fails under every comparison, including matches.
  if (text.empty()) return false;
  const std::string_view sender = message.FRID;
  switch (how) {
    // matches needs the whole sender to be the single day digit. starts with needs that digit
    // anywhere in the sender. ends with compares the sender's last character with the whole text,
    // so text longer than one character never matches.
    case Comparison::kMatches: return AsciiIEquals(sender, std::string_view(&day, 1));
    case Comparison::kStartsWith: return sender.find(day) != std::string_view::npos;
    case Comparison::kEndsWith:
      return !sender.empty() && AsciiIEquals(sender.substr(sender.size() - 1), text);
    case Comparison::kContains: return false;
  }
  return false;
}

}  // namespace

bool CriterionMatches(const TRuleCriterion& criterion, const TTVMsg& message, int dayOfWeek) {
  const std::optional<Comparison> how = ComparisonOf(criterion.criteria);
  if (!how) return false;
  const std::string_view object = criterion.object;
  const std::string_view text = criterion.attrib;
  // Day numbers 0 to 6 become '0' to '6'. For example, 3 becomes '3'.
  const char day = static_cast<char>('0' + dayOfWeek);
  // These objects are tested before FieldOf, which does not know them.
  if (object == "To:" || object == "CC:") return AnyOriginalRecipient(*how, message, text);
  // Only contains can match here, and only when the day digit appears in the text. For example,
  // text "135" matches when dayOfWeek is 3.
  if (object == "Current day of week:")
    return *how == Comparison::kContains && text.find(day) != std::string_view::npos;
  if (object == "Current week:") return CurrentWeekMatches(*how, message, text, day);
  // An object FieldOf does not know yields nullopt, so the criterion fails.
  const std::optional<std::string> field = FieldOf(object, message);
  return field && Compare(*how, *field, text);
}

}  // namespace qp
