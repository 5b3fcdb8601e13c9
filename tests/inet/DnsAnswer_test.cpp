// The DNS wire form of an MX lookup on raw bytes: the query for a name and
// the names that must be refused, and the answer reader's order and bounds
// on hand-made answers (the live malformed answers are in MXResolver_test).
#include <gtest/gtest.h>

#include "inet/DnsAnswer.h"

namespace qp {
namespace {

std::string Bytes(std::initializer_list<int> Values) {
  std::string out;
  for (int v : Values) out += static_cast<char>(v);
  return out;
}

TEST(DnsQuery, NameBecomesLengthPrefixedLabels) {
  const std::string query = BuildMXQuery("a.bc.def", 0xBEEF);
  const std::string expected = Bytes({0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x01" "a" "\x02" "bc" +
                               "\x03" "def" + Bytes({0, 0, 15, 0, 1});
  EXPECT_EQ(query, expected);
  EXPECT_EQ(BuildMXQuery("a.bc.def.", 0xBEEF), expected);  // one trailing dot is the root
}

TEST(DnsQuery, BadNamesAreRefused) {
  const std::string label63(63, 'x');
  EXPECT_NO_THROW(BuildMXQuery(label63 + ".test", 1));
  for (const std::string& name : {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
                                  std::string(64, 'x') + ".test",
                                  label63 + "." + label63 + "." + label63 + "." + label63 + ".x"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(BuildMXQuery(name, 1), EResolverError);
  }
}

// An answer to "d.test" with the given MX records (preference, exchange
// labels written out).
std::string Answer(std::uint16_t Id, const std::vector<std::pair<int, std::string>>& Records) {
  std::string packet = Bytes({Id >> 8, Id & 0xFF, 0x81, 0x80, 0, 1, 0, static_cast<int>(Records.size()), 0, 0, 0, 0});
  packet += std::string("\x01" "d" "\x04" "test", 7) + Bytes({0, 0, 15, 0, 1});
  for (const auto& [pref, host] : Records) {
    const std::string exchange = static_cast<char>(host.size()) + host + std::string(1, '\0');
    packet += Bytes({0xC0, 12, 0, 15, 0, 1, 0, 0, 1, 0, 0, static_cast<int>(exchange.size() + 2), pref >> 8,
                     pref & 0xFF});
    packet += exchange;
  }
  return packet;
}

TEST(DnsAnswer, SortedByPreferenceInAnswerOrderAmongEquals) {
  const auto records = ParseMXAnswer(Answer(7, {{20, "b"}, {10, "a"}, {20, "c"}, {10, "z"}}), 7, "d.test");
  ASSERT_EQ(records.size(), 4u);
  const char* expected[] = {"a.", "z.", "b.", "c."};
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].Exchange, expected[i]);
  EXPECT_EQ(records[0].Preference, 10);
  EXPECT_EQ(records[3].Preference, 20);
}

TEST(DnsAnswer, EveryPrefixOfAnAnswerRaisesOrReadsWhole) {
  const std::string whole = Answer(9, {{10, "mx"}});
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_THROW(ParseMXAnswer(std::string_view(whole).substr(0, size), 9, "d.test"), EResolverError);
  }
  EXPECT_EQ(ParseMXAnswer(whole, 9, "d.test").size(), 1u);
}

TEST(DnsAnswer, RecordsBeforeABrokenOneStay) {
  std::string packet = Answer(5, {{20, "first"}, {10, "second"}});
  packet[packet.size() - 8] = static_cast<char>(0xC0);  // the second exchange: a pointer forward
  packet[packet.size() - 7] = static_cast<char>(packet.size() - 2);
  std::vector<TMXRec> records;
  EXPECT_THROW(ReadMXAnswer(packet, 5, "d.test", records), EResolverError);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Exchange, "first.");
}

TEST(DnsAnswer, QuestionIsCheckedWithoutLetterCase) {
  EXPECT_EQ(ParseMXAnswer(Answer(3, {{1, "m"}}), 3, "D.TEST").size(), 1u);
  EXPECT_THROW(ParseMXAnswer(Answer(3, {{1, "m"}}), 3, "e.test"), EResolverError);
}

}  // namespace
}  // namespace qp
