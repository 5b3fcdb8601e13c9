// Appends committed through the commit journal survive a power cut: the
// files as they were at the last checkpoint (all the disk is sure to hold)
// plus the journal (the only file synced since), opened alone, give back
// every committed record with its memos and kept files byte for byte; a
// torn last entry is an append never committed; entries of an earlier
// generation are never replayed over a later change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/qelsrvdb/TableFixture.h"

namespace qp::test {
namespace {

namespace fs = std::filesystem;

const FIELD4INFO kFields[] = {{"ID", 'N', 10, 0}, {"NAME", 'C', 24, 0}, {"BODY", 'M', 10, 0}, {nullptr, 0, 0, 0}};
const TAG4INFO kTags[] = {{"ID", "ID", nullptr, 0}, {"NAME", "UPPER(NAME)", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};

std::string nameOf(long id) { return "rec" + std::to_string(id); }

// Sizes from empty to many memo blocks; bytes of every value.
std::string bodyOf(long id) {
  std::string s;
  const size_t len = static_cast<size_t>((id * 977) % 5000);
  for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((id * 7 + i) % 256));
  return s;
}

std::string keptName(long id) { return "SPOOL/" + std::to_string(id) + ".TXT"; }
std::string keptText(long id) { return "kept file of " + std::to_string(id) + "\r\n" + bodyOf(id + 1); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void setRecord(DATA4* d, long id, const std::string& name) {
  f4assignLong(d4field(d, "ID"), id);
  f4assign(d4field(d, "NAME"), name.c_str());
  const std::string body = bodyOf(id);
  f4memoAssignN(d4field(d, "BODY"), body.data(), static_cast<unsigned>(body.size()));
}

// Writes the kept file of id (not synced, as a session leaves it) and
// appends record id through the journal with it.
void appendJournaled(DATA4* d, const fs::path& folder, long id) {
  const std::string text = keptText(id);
  writeFile(folder / keptName(id), text);
  ASSERT_EQ(d4appendStart(d, 0), r4success);
  d4blank(d);
  setRecord(d, id, nameOf(id));
  const std::string path = keptName(id);
  const SIDEFILE4 kept{path.c_str(), text.data(), text.size()};
  ASSERT_EQ(d4appendJournaled(d, &kept, 1), r4success);
}

// What the disk holds after a power cut: the folder as a checkpoint left
// it, with the files listed taken from the live folder (those synced
// since, or written back by the system on its own).
void powerCut(const fs::path& live, const fs::path& saved, const fs::path& cut,
              const std::vector<std::string>& fromLive) {
  fs::remove_all(cut);
  fs::copy(saved, cut, fs::copy_options::recursive);
  for (const std::string& name : fromLive)
    fs::copy_file(live / name, cut / name, fs::copy_options::overwrite_existing);
}

// The records of the table at path in order: "id name" plus its body, and
// every record found again through both tags.
void expectRecords(const fs::path& folder, const std::vector<std::pair<long, std::string>>& expected) {
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), (folder / "MSG.DBF").c_str());
  ASSERT_NE(d, nullptr) << code4errorCode(c.get());
  ASSERT_EQ(d4recCount(d), static_cast<long>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [id, name] = expected[i];
    ASSERT_EQ(d4go(d, static_cast<long>(i + 1)), r4success);
    EXPECT_EQ(f4long(d4field(d, "ID")), id);
    EXPECT_EQ(trimmed(f4str(d4field(d, "NAME"))), name);
    FIELD4* body = d4field(d, "BODY");
    EXPECT_EQ(std::string(f4memoPtr(body), f4memoLen(body)), bodyOf(id)) << "record " << id;
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "ID")), r4success);
    EXPECT_EQ(d4seekDouble(d, static_cast<double>(id)), r4success) << id;
    EXPECT_EQ(d4recNo(d), static_cast<long>(i + 1));
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(d4tagSelect(d, d4tag(d, "NAME")), r4success);
    EXPECT_EQ(d4seek(d, upper.c_str()), r4success) << name;
    EXPECT_EQ(d4recNo(d), static_cast<long>(i + 1));
    d4tagSelect(d, nullptr);
  }
  EXPECT_EQ(d4close(d), r4success);
}

class CommitJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(live() / "SPOOL");
    createFilled(table(), kFields, kTags, kBefore, [](DATA4* d, long i) { setRecord(d, i, nameOf(i)); });
  }
  fs::path live() const { return dir_.path() / "live"; }
  fs::path saved() const { return dir_.path() / "saved"; }
  fs::path cut() const { return dir_.path() / "cut"; }
  std::string table() const { return (live() / "MSG.DBF").string(); }
  // The live folder as it is once every handle closed (each close
  // checkpoints): what the disk holds for sure.
  void save() { fs::copy(live(), saved(), fs::copy_options::recursive); }

  static constexpr long kBefore = 3;
  TempDir dir_;
};

struct CutCase {
  const char* name;
  int appends;
  // Files of the live folder that reached the disk besides the journal.
  std::vector<std::string> fromLive;
  bool tearLastEntry;
};

TEST_F(CommitJournalTest, CommittedAppendsComeBackAfterAPowerCut) {
  const CutCase cases[] = {
      {"only the journal reached the disk", 6, {"MSG.QJL"}, false},
      {"the index pages reached it too", 6, {"MSG.QJL", "MSG.QIX"}, false},
      {"the table and memo but not their headers' new counts", 6, {"MSG.QJL", "MSG.DBF", "MSG.FPT"}, false},
      {"the last entry was torn", 6, {"MSG.QJL"}, true},
      {"the only entry was torn", 1, {"MSG.QJL"}, true},
  };
  save();
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), table().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::pair<long, std::string>> expected;
  for (long id = 1; id <= kBefore; ++id) expected.push_back({id, nameOf(id)});
  int appended = 0;
  for (const CutCase& k : cases) {
    SCOPED_TRACE(k.name);
    for (; appended < k.appends; ++appended) {
      const long id = kBefore + 1 + appended;
      appendJournaled(d, live(), id);
      expected.push_back({id, nameOf(id)});
    }
    ASSERT_EQ(d4journalSync(d), r4success);
    powerCut(live(), saved(), cut(), k.fromLive);
    if (k.fromLive.size() > 1 && k.fromLive[1] == "MSG.DBF") {
      // The headers as the checkpoint left them.
      for (const char* name : {"MSG.DBF", "MSG.FPT"}) {
        std::string now = readFile(cut() / name);
        const std::string before = readFile(saved() / name);
        now.replace(0, 8, before.substr(0, 8));
        writeFile(cut() / name, now);
      }
    }
    auto survivors = expected;
    survivors.resize(static_cast<size_t>(kBefore) + static_cast<size_t>(k.appends));
    if (k.tearLastEntry) {
      std::string journal = readFile(cut() / "MSG.QJL");
      // The entry's last bytes are the end of its kept file's text.
      const std::string tail = keptText(survivors.back().first);
      const size_t at = journal.rfind(tail);
      ASSERT_NE(at, std::string::npos);
      journal[at + tail.size() - 1] ^= 0x55;
      writeFile(cut() / "MSG.QJL", journal);
      survivors.pop_back();
    }
    expectRecords(cut(), survivors);
    for (const auto& [id, name] : survivors) {
      if (id <= kBefore) continue;
      EXPECT_EQ(readFile(cut() / keptName(id)), keptText(id)) << keptName(id);
    }
    if (k.tearLastEntry) { EXPECT_FALSE(fs::exists(cut() / keptName(kBefore + k.appends))); }
  }
  EXPECT_EQ(d4close(d), r4success);
}

// Changes of records written through the journal (as marks on a record
// are) come back after a power cut from the journal alone, on a record
// the table held before and on one appended through the journal; a change
// whose entry was torn was never acknowledged and is not replayed.
TEST_F(CommitJournalTest, RewritesThroughTheJournalComeBackAfterAPowerCut) {
  save();
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), table().c_str());
  ASSERT_NE(d, nullptr);
  appendJournaled(d, live(), kBefore + 1);
  std::vector<std::pair<long, std::string>> expected;
  for (long id = 1; id <= kBefore + 1; ++id) expected.push_back({id, nameOf(id)});
  const long rewritten[] = {2, kBefore + 1, 1};
  for (long recNo : rewritten) {
    ASSERT_EQ(d4go(d, recNo), r4success);
    ASSERT_EQ(d4lock(d, recNo), r4success);
    f4assign(d4field(d, "NAME"), ("marked" + std::to_string(recNo)).c_str());
    ASSERT_EQ(d4writeJournaled(d), r4success);
    ASSERT_EQ(d4unlock(d), r4success);
    expected[static_cast<size_t>(recNo - 1)].second = "marked" + std::to_string(recNo);
  }
  ASSERT_EQ(d4journalSync(d), r4success);
  {
    SCOPED_TRACE("every entry whole");
    powerCut(live(), saved(), cut(), {"MSG.QJL"});
    expectRecords(cut(), expected);
  }
  {
    SCOPED_TRACE("the last rewrite's entry torn");
    std::string journal = readFile(live() / "MSG.QJL");
    const std::string name = "marked1";
    const size_t at = journal.rfind(name);
    ASSERT_NE(at, std::string::npos);
    powerCut(live(), saved(), cut(), {});
    journal[at] ^= 0x55;
    writeFile(cut() / "MSG.QJL", journal);
    expected[0].second = nameOf(1);
    expectRecords(cut(), expected);
  }
  EXPECT_EQ(d4close(d), r4success);
}

// An append whose entry was torn after an entry that wrote no header (a
// rewrite) leaves the table's header counting a record that was never
// acknowledged, when the table reached the disk before the journal did:
// the replay cuts it off.
TEST_F(CommitJournalTest, AnAppendWhoseEntryWasTornIsCutOffAfterARewrite) {
  save();
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), table().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4go(d, 2), r4success);
  ASSERT_EQ(d4lock(d, 2), r4success);
  f4assign(d4field(d, "NAME"), "marked");
  ASSERT_EQ(d4writeJournaled(d), r4success);
  ASSERT_EQ(d4unlock(d), r4success);
  appendJournaled(d, live(), kBefore + 1);
  ASSERT_EQ(d4journalSync(d), r4success);
  powerCut(live(), saved(), cut(), {"MSG.QJL", "MSG.DBF", "MSG.FPT"});
  std::string journal = readFile(cut() / "MSG.QJL");
  const std::string tail = keptText(kBefore + 1);
  const size_t at = journal.rfind(tail);
  ASSERT_NE(at, std::string::npos);
  journal[at + tail.size() - 1] ^= 0x55;
  writeFile(cut() / "MSG.QJL", journal);
  expectRecords(cut(), {{1, nameOf(1)}, {2, "marked"}, {3, nameOf(3)}});
  EXPECT_EQ(d4close(d), r4success);
}

// A record appended through the journal and changed afterwards by another
// handle keeps the change: the other handle's write first brings the table
// up to date and voids the entries, and entries left behind in the journal
// from then on belong to an earlier generation and are never replayed.
TEST_F(CommitJournalTest, ALaterChangeByAnotherHandleIsNotReverted) {
  CodeHandle c = newCode();
  DATA4* writer = d4open(c.get(), table().c_str());
  ASSERT_NE(writer, nullptr);
  for (long id = kBefore + 1; id <= kBefore + 3; ++id) appendJournaled(writer, live(), id);
  ASSERT_EQ(d4journalSync(writer), r4success);

  CodeHandle other = newCode(8);
  DATA4* changer = d4open(other.get(), table().c_str());
  ASSERT_NE(changer, nullptr);
  ASSERT_EQ(d4go(changer, kBefore + 2), r4success);
  f4assign(d4field(changer, "NAME"), "changed");
  ASSERT_EQ(d4flush(changer), r4success);
  // What the disk holds now for sure: the change is synced.
  save();
  std::vector<std::pair<long, std::string>> expected;
  for (long id = 1; id <= kBefore + 3; ++id) expected.push_back({id, id == kBefore + 2 ? "changed" : nameOf(id)});
  {
    SCOPED_TRACE("cut right after the change");
    powerCut(live(), saved(), cut(), {});
    expectRecords(cut(), expected);
  }
  ASSERT_EQ(d4close(changer), r4success);
  // One more journaled append: its entry takes the first place of the
  // journal, before the earlier generation's entries.
  appendJournaled(writer, live(), kBefore + 4);
  ASSERT_EQ(d4journalSync(writer), r4success);
  powerCut(live(), saved(), cut(), {"MSG.QJL"});
  expected.push_back({kBefore + 4, nameOf(kBefore + 4)});
  expectRecords(cut(), expected);
  EXPECT_EQ(readFile(cut() / keptName(kBefore + 4)), keptText(kBefore + 4));
  EXPECT_EQ(d4close(writer), r4success);
}

// Closing the journaling handle checkpoints: the table as closed holds
// every record on its own, and the next open alone has nothing to replay.
TEST_F(CommitJournalTest, ClosingTheWriterLeavesNothingToReplay) {
  {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), table().c_str());
    ASSERT_NE(d, nullptr);
    for (long id = kBefore + 1; id <= kBefore + 2; ++id) appendJournaled(d, live(), id);
    ASSERT_EQ(d4journalSync(d), r4success);
    ASSERT_EQ(d4close(d), r4success);
  }
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), table().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4damage(d), 0) << d4damageText(d);
  EXPECT_EQ(d4recCount(d), kBefore + 2);
  EXPECT_EQ(d4close(d), r4success);
}

// A journal left by another table of the same name (one made anew, or
// this one before a pack) is not replayed into this one.
TEST_F(CommitJournalTest, AJournalOfAnotherTableIsNotReplayed) {
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), table().c_str());
  ASSERT_NE(d, nullptr);
  for (long id = kBefore + 1; id <= kBefore + 2; ++id) appendJournaled(d, live(), id);
  ASSERT_EQ(d4journalSync(d), r4success);
  fs::create_directories(cut() / "SPOOL");
  createFilled((cut() / "MSG.DBF").string(), kFields, kTags, 1, [](DATA4* t, long i) { setRecord(t, i, nameOf(i)); });
  fs::copy_file(live() / "MSG.QJL", cut() / "MSG.QJL", fs::copy_options::overwrite_existing);
  expectRecords(cut(), {{1, nameOf(1)}});
  EXPECT_FALSE(fs::exists(cut() / keptName(kBefore + 1)));
  EXPECT_EQ(d4close(d), r4success);
}

// Appends whose entries outgrow the journal are brought up to date in the
// tables on the way (the journal is reused from its start), so none is
// refused and none is lost, and each kept file stays as it was written.
TEST_F(CommitJournalTest, AppendsBeyondTheJournalsRoomAreStoredAllTheSame) {
  const std::string big(1536 * 1024, 'k');
  constexpr long kAppends = 12;
  {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), table().c_str());
    ASSERT_NE(d, nullptr);
    for (long id = kBefore + 1; id <= kBefore + kAppends; ++id) {
      const std::string text = big + std::to_string(id);
      writeFile(live() / keptName(id), text);
      ASSERT_EQ(d4appendStart(d, 0), r4success);
      d4blank(d);
      setRecord(d, id, nameOf(id));
      const std::string path = keptName(id);
      const SIDEFILE4 kept{path.c_str(), text.data(), text.size()};
      ASSERT_EQ(d4appendJournaled(d, &kept, 1), r4success) << id;
      if (id % 6 == 0) { ASSERT_EQ(d4journalSync(d), r4success) << id; }
    }
    ASSERT_EQ(d4journalSync(d), r4success);
    // The journal was never made larger than its region.
    EXPECT_LT(fs::file_size(live() / "MSG.QJL"), 9u << 20);
    ASSERT_EQ(d4close(d), r4success);
  }
  std::vector<std::pair<long, std::string>> expected;
  for (long id = 1; id <= kBefore + kAppends; ++id) expected.push_back({id, nameOf(id)});
  expectRecords(live(), expected);
  for (long id = kBefore + 1; id <= kBefore + kAppends; ++id)
    EXPECT_EQ(readFile(live() / keptName(id)), big + std::to_string(id)) << id;
}

// A group of changes (appends with their kept files and a rewrite of a
// record locked before it began) is one entry: after a power cut the
// journal alone gives all of them back, or none when the entry was torn.
// A kept file is put back as a file of its own even where its name was
// left sharing another file (a copy given a second name): the other file
// keeps its bytes.
TEST_F(CommitJournalTest, AGroupOfChangesComesBackWholeOrNotAtAll) {
  struct GroupCut {
    const char* name;
    bool tear;
    bool sharedName;
  };
  const GroupCut cases[] = {
      {"the entry whole", false, false},
      {"the entry torn", true, false},
      {"a kept file's name left sharing another file", false, true},
  };
  save();
  CodeHandle c = newCode();
  DATA4* d = d4open(c.get(), table().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4go(d, 2), r4success);
  ASSERT_EQ(d4lock(d, 2), r4success);
  ASSERT_EQ(d4journalGroupBegin(d), r4success);
  constexpr long kAppends = 4;
  for (long id = kBefore + 1; id <= kBefore + kAppends; ++id) appendJournaled(d, live(), id);
  ASSERT_EQ(d4go(d, 2), r4success);
  f4assign(d4field(d, "NAME"), "marked");
  ASSERT_EQ(d4writeJournaled(d), r4success);
  ASSERT_EQ(d4journalGroupEnd(d), r4success);
  ASSERT_EQ(d4unlock(d), r4success);
  ASSERT_EQ(d4journalSync(d), r4success);

  std::vector<std::pair<long, std::string>> before;
  for (long id = 1; id <= kBefore; ++id) before.push_back({id, nameOf(id)});
  auto after = before;
  after[1].second = "marked";
  for (long id = kBefore + 1; id <= kBefore + kAppends; ++id) after.push_back({id, nameOf(id)});
  const std::string otherText = "another file's bytes";
  for (const GroupCut& k : cases) {
    SCOPED_TRACE(k.name);
    powerCut(live(), saved(), cut(), {"MSG.QJL"});
    if (k.tear) {
      std::string journal = readFile(cut() / "MSG.QJL");
      const std::string tail = keptText(kBefore + kAppends);
      const size_t at = journal.rfind(tail);
      ASSERT_NE(at, std::string::npos);
      journal[at + tail.size() - 1] ^= 0x55;
      writeFile(cut() / "MSG.QJL", journal);
    }
    const fs::path shared = cut() / keptName(kBefore + 1);
    const fs::path other = cut() / "SPOOL" / "OTHER.TXT";
    if (k.sharedName) {
      writeFile(other, otherText);
      fs::create_directories(shared.parent_path());
      fs::remove(shared);
      fs::create_hard_link(other, shared);
    }
    expectRecords(cut(), k.tear ? before : after);
    for (long id = kBefore + 1; id <= kBefore + kAppends; ++id) {
      if (k.tear) continue;
      EXPECT_EQ(readFile(cut() / keptName(id)), keptText(id)) << keptName(id);
    }
    if (k.sharedName) { EXPECT_EQ(readFile(other), otherText); }
  }
  EXPECT_EQ(d4close(d), r4success);
}

// A group whose entry would outgrow the journal's region is brought up to
// date in the tables instead, kept files and all.
TEST_F(CommitJournalTest, AGroupLargerThanTheJournalIsStoredAllTheSame) {
  const std::string big(1536 * 1024, 'g');
  constexpr long kAppends = 7;
  {
    CodeHandle c = newCode();
    DATA4* d = d4open(c.get(), table().c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d4journalGroupBegin(d), r4success);
    for (long id = kBefore + 1; id <= kBefore + kAppends; ++id) {
      const std::string text = big + std::to_string(id);
      writeFile(live() / keptName(id), text);
      ASSERT_EQ(d4appendStart(d, 0), r4success);
      d4blank(d);
      setRecord(d, id, nameOf(id));
      const std::string path = keptName(id);
      const SIDEFILE4 kept{path.c_str(), text.data(), text.size()};
      ASSERT_EQ(d4appendJournaled(d, &kept, 1), r4success) << id;
    }
    ASSERT_EQ(d4journalGroupEnd(d), r4success);
    ASSERT_EQ(d4journalSync(d), r4success);
    EXPECT_LT(fs::file_size(live() / "MSG.QJL"), 9u << 20);
    ASSERT_EQ(d4close(d), r4success);
  }
  std::vector<std::pair<long, std::string>> expected;
  for (long id = 1; id <= kBefore + kAppends; ++id) expected.push_back({id, nameOf(id)});
  expectRecords(live(), expected);
  for (long id = kBefore + 1; id <= kBefore + kAppends; ++id)
    EXPECT_EQ(readFile(live() / keptName(id)), big + std::to_string(id)) << id;
}

}  // namespace
}  // namespace qp::test
