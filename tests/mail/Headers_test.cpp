// Header field lookup: value after the colon, continuation lines, letter
// case, comma lists with quoted names, and removal of a field.
#include "mail/Headers.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

// Builds headers one Add at a time, while the parameterized tests load whole lists with SetLines.
TmsHeaders Make(std::initializer_list<std::string> lines) {
  TmsHeaders h;
  for (const auto& l : lines) h.Add(l);
  return h;
}

struct ValueCase {
  const char* title;
  std::vector<std::string> lines;
  const char* name;
  const char* value;
};

class GetFieldValueTest : public testing::TestWithParam<ValueCase> {};

// Each case loads its lines with SetLines and reads one field from them.
TEST_P(GetFieldValueTest, Value) {
  const ValueCase& c = GetParam();
  TmsHeaders h;
  h.SetLines(c.lines);
  EXPECT_EQ(h.GetFieldValue(c.name), c.value);
}

// Lets gtest name a failing case by its title instead of dumping the struct.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.title; }

// The name matches in any letter case, a trailing colon on it is allowed, and the whole name must
// match. The value is trimmed of blanks, tabs and control characters, continuation lines join with
// one blank, and only the first occurrence is read. The titles also name the tests, so each must
// be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(
    Fields, GetFieldValueTest,
    testing::Values(
        ValueCase{"BlankAfterColon", {"Subject: Hello"}, "Subject", "Hello"},
        ValueCase{"NoBlankAfterColon", {"Subject:Hello"}, "Subject", "Hello"},
        ValueCase{"AngleAddressWithoutBlank", {"From:<a@b>"}, "From", "<a@b>"},
        ValueCase{"ManyBlanksAndTab", {"Subject: \t  Hello  "}, "Subject", "Hello"},
        ValueCase{"NameWithColon", {"Subject: Hello"}, "Subject:", "Hello"},
        ValueCase{"LetterCase", {"Mime-Version: 1.0"}, "MIME-VERSION", "1.0"},
        ValueCase{"Continuation", {"Subject: a", " b", "\tc", "To: x"}, "Subject", "a b c"},
        ValueCase{"ContinuationEndsAtNextField", {"Subject: a", "X: y", " z"}, "Subject", "a"},
        ValueCase{"FirstOccurrence", {"Received: 1", "Received: 2"}, "Received", "1"},
        ValueCase{"NameMustStartTheLine", {"X-Subject: no", " Subject: no"}, "Subject", ""},
        ValueCase{"WholeNameWithColon", {"Subjects: no"}, "Subject", ""},
        ValueCase{"EmptyValue", {"Subject:"}, "Subject", ""},
        ValueCase{"Missing", {"From: a"}, "Subject", ""},
        ValueCase{"EmptyList", {}, "Subject", ""},
        ValueCase{"ControlCharactersTrimmed", {"Subject: Hi\r"}, "Subject", "Hi"}),
    [](const auto& info) { return std::string(info.param.title); });

struct ListCase {
  const char* title;
  std::vector<std::string> lines;
  const char* name;
  std::vector<std::string> items;
};

class GetFieldListTest : public testing::TestWithParam<ListCase> {};

TEST_P(GetFieldListTest, Items) {
  const ListCase& c = GetParam();
  TmsHeaders h;
  h.SetLines(c.lines);
  // The list starts with an entry no case expects, so GetFieldList must clear it before adding
  // items.
  TStringList list = {"left over"};
  h.GetFieldList(c.name, list);
  EXPECT_EQ(list, c.items);
}

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.title; }

// Unlike GetFieldValue, this reads every occurrence and matches a name that merely starts with the
// one asked for ("To-Do" for "TO"). Quoted commas do not split an item, empty items are dropped,
// and a line without a colon ends the search.
INSTANTIATE_TEST_SUITE_P(
    Fields, GetFieldListTest,
    testing::Values(
        ListCase{"QuotedCommaDoesNotSplit",
                 {"To: \"Doe, John\" <jdoe@x.test>, ann@x.test"},
                 "TO",
                 {"\"Doe, John\" <jdoe@x.test>", "ann@x.test"}},
        ListCase{"NoBlankAfterColon", {"To:a@x.test,b@x.test"}, "TO", {"a@x.test", "b@x.test"}},
        ListCase{"EveryOccurrence",
                 {"To: a@x.test", "Subject: s", "to: b@x.test"},
                 "TO",
                 {"a@x.test", "b@x.test"}},
        ListCase{"ContinuationLines",
                 {"To: a@x.test,", " b@x.test,", "\t\"Roe, R.\" <r@x.test>", "Subject: s"},
                 "TO",
                 {"a@x.test", "b@x.test", "\"Roe, R.\" <r@x.test>"}},
        ListCase{"EmptyItemsLeftOut", {"To: a@x.test,, ,b@x.test,"}, "TO", {"a@x.test", "b@x.test"}},
        ListCase{"NamePrefixMatches", {"To-Do: t"}, "TO", {"t"}},
        ListCase{"LineWithoutColonEndsSearch", {"TO x", "To: a"}, "TO", {}},
        ListCase{"EmptyValueAddsNothing", {"Cc:", "To: a"}, "CC", {}},
        ListCase{"EmptyHeaders", {}, "TO", {}}),
    [](const auto& info) { return std::string(info.param.title); });

// RemoveField takes the first matching field with its continuation lines and leaves later ones.
// "To:" with a colon then finds the second field, and a missing name changes nothing.
TEST(Headers, RemoveFieldTakesFirstFieldWithContinuations) {
  TmsHeaders h = Make({"Received: 1", "To: a,", " b", "\tc", "Subject: s", "TO: second"});
  h.RemoveField("to");
  EXPECT_EQ(h.Lines(), (TStringList{"Received: 1", "Subject: s", "TO: second"}));
  h.RemoveField("To:");
  EXPECT_EQ(h.Lines(), (TStringList{"Received: 1", "Subject: s"}));
  h.RemoveField("Missing");
  EXPECT_EQ(h.Count(), 2);
}

// Unlike GetFieldList, the name "CC" does not match "CC-Note" here.
TEST(Headers, RemoveFieldMatchesTheWholeName) {
  TmsHeaders h = Make({"CC-Note: keep", "CC: a"});
  h.RemoveField("CC");
  EXPECT_EQ(h.Lines(), (TStringList{"CC-Note: keep"}));
}

}  // namespace
}  // namespace qp
