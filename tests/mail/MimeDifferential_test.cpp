// Differential test of the message parser against two independent MIME
// readers: Python's email package (policy=default) and GMime.  The corpus
// is the email package's own test messages plus messages written by
// tests/mail/peers/gencorpus.py (multipart/mixed with a nested alternative,
// base64, quoted-printable, 7bit and 8bit parts, uuencoded non-MIME mail,
// bare LF and bare CR line ends, long lines, a missing last line end).
//
// What is compared is the sequence of leaf parts (the body first, then the
// attachments): decoded content, and the file name where the message gives
// one; not raw part counts or types.  For generated messages the
// generator's own manifest is a third reference.  Where this parser reads
// a message differently from the peers by design, the case is listed in
// kDeviations with the reason and the peers are not asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "mail/Message.h"
#include "tests/mail/MessageDump.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::Leaf;

const std::string kEmptyDigest = test::Sha256Hex("");

enum class Peer { Python = 1, GMime = 2, Both = 3 };

struct Deviation {
  const char* file;
  Peer peer;
  const char* reason;
};

// Messages this parser reads otherwise than the peers, and why.
const Deviation kDeviations[] = {
    // No "MIME-Version: 1.0" line: the message is plain text, its MIME
    // structure (if any) stays in the body as written.
    {"msg_19.txt", Peer::Both, "no header block: the first lines are read as header lines"},
    {"msg_21.txt", Peer::Both, "no MIME-Version: read as a plain message"},
    {"msg_23.txt", Peer::Both, "no MIME-Version: read as a plain message"},
    {"msg_34.txt", Peer::Both, "no MIME-Version: read as a plain message"},
    {"msg_35.txt", Peer::Both, "no empty line after the headers: every line is a header line"},
    {"msg_37.txt", Peer::Both, "no MIME-Version: read as a plain message"},
    {"msg_42.txt", Peer::Both, "no MIME-Version: read as a plain message"},
    // Structures that cannot be followed end in the explanation lines and
    // the whole message attached as "original.eml".
    {"msg_17.txt", Peer::Both, "no delimiter line at all: 'Cannot find boundary', original kept"},
    {"msg_25.txt", Peer::Both, "boundary parameter cut short: 'Cannot find boundary', original kept"},
    {"msg_31.txt", Peer::Both, "boundary parameter differs from the delimiters: original kept"},
    {"msg_33.txt", Peer::Both, "RFC 2231 boundary parameter is not decoded: original kept"},
    {"msg_41.txt", Peer::Both, "multipart without a boundary parameter: original kept"},
    // Only a multipart/alternative as the first part is taken apart; any
    // other nested multipart is one attachment that keeps its bytes.
    {"msg_02.txt", Peer::Both, "nested multipart/digest kept whole as one attachment"},
    {"msg_12.txt", Peer::Both, "nested multipart/mixed kept whole as one attachment"},
    {"msg_12a.txt", Peer::Both, "nested multipart/mixed kept whole as one attachment"},
    {"msg_13.txt", Peer::Both, "nested multipart/mixed kept whole as one attachment"},
    {"msg_36.txt", Peer::Both, "nested multipart/alternative after the first part kept whole"},
    {"gen_deep_nesting.eml", Peer::Both, "nested multipart/mixed kept whole (the manifest says so)"},
    // Naming and malformed nesting.
    {"msg_15.txt", Peer::Python,
     "a nested multipart reuses the outer boundary: GMime and this parser give the inner parts"},
    {"msg_26.txt", Peer::Both, "the name parameter of Content-Type comes before the disposition's filename"},
    {"msg_38.txt", Peer::Both,
     "outer delimiters inside an inner part (not allowed by RFC 2046) are taken as delimiters"},
    {"msg_39.txt", Peer::Both,
     "one boundary reused by nested multiparts: the innermost open one takes it, all six parts kept"},
    // The peers do not decode uuencoded blocks in plain text; the
    // generator's manifest checks those.
    {"gen_uuencoded.eml", Peer::Both, "uuencoded blocks of a plain message become attachments"},
    {"gen_uuencoded_lf.eml", Peer::Both, "uuencoded blocks of a plain message become attachments"},
    // A GMime limit, not a difference of reading.
    {"gen_text_cr.eml", Peer::GMime, "GMime does not take a lone CR as a line end"},
    {"gen_mixed_cr.eml", Peer::GMime, "GMime does not take a lone CR as a line end"},
};

const Deviation* DeviationFor(const std::string& File, Peer Asked) {
  for (const Deviation& d : kDeviations)
    if (File == d.file && (static_cast<int>(d.peer) & static_cast<int>(Asked))) return &d;
  return nullptr;
}

// The generated messages (tests/mail/peers/gencorpus.py writes them).
const char* const kGenerated[] = {
    "gen_text_crlf.eml",       "gen_text_lf.eml",           "gen_text_cr.eml",
    "gen_text_no_last_eol.eml", "gen_text_long_lines.eml",  "gen_mixed_nested_alt.eml",
    "gen_mixed_nested_alt_lf.eml", "gen_mixed_plain.eml",   "gen_mixed_qp_body.eml",
    "gen_mixed_no_last_eol.eml", "gen_alternative.eml",     "gen_single_qp.eml",
    "gen_single_base64_text.eml", "gen_single_binary.eml",  "gen_long_base64_lines.eml",
    "gen_sizes.eml",           "gen_missing_close.eml",     "gen_deep_nesting.eml",
    "gen_uuencoded.eml",       "gen_uuencoded_lf.eml",      "gen_mixed_cr.eml",
};

std::vector<std::string> CorpusNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(test::pythonEmailTestData(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("msg_", 0) == 0 && entry.path().extension() == ".txt") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.insert(names.end(), std::begin(kGenerated), std::end(kGenerated));
  return names;
}

// Reads the JSON lines of a peer into file name -> leaves.
std::map<std::string, std::vector<Leaf>> ReadPeerOutput(const std::string& Output) {
  std::map<std::string, std::vector<Leaf>> out;
  std::istringstream lines(Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    const test::JsonValue v = test::ParseJson(line);
    if (v.has("error")) continue;
    std::vector<Leaf> leaves;
    for (const test::JsonValue& l : v["leaves"].items) leaves.push_back(test::LeafFromJson(l));
    out[fs::path(v["file"].text).filename().string()] = leaves;
  }
  return out;
}

std::string Quote(const fs::path& P) { return "'" + P.string() + "'"; }

// One test over the whole corpus: the peers read every file in one run
// each, and ctest starts one process for it rather than one per file.
class MimeCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const fs::path source = test::sourceDir();
    const auto gen = test::runCommand("/usr/bin/python3 " + Quote(source / "tests/mail/peers/gencorpus.py") +
                                      " " + Quote(dir_->path()) + " 2>&1");
    ASSERT_EQ(gen.status, 0) << gen.output;
    std::string files;
    for (const std::string& name : CorpusNames()) files += " " + Quote(PathOf(name));
    const auto py = test::runCommand("/usr/bin/python3 " + Quote(source / "tests/mail/peers/pydump.py") + files);
    ASSERT_EQ(py.status, 0) << py.output;
    python_ = new std::map<std::string, std::vector<Leaf>>(ReadPeerOutput(py.output));
    const fs::path gmime = test::programPath("gmimedump");
    gmime_ = new std::map<std::string, std::vector<Leaf>>;
    if (fs::exists(gmime)) *gmime_ = ReadPeerOutput(test::runCommand(Quote(gmime) + files + " 2>/dev/null").output);
    manifest_ = new test::JsonValue(test::ParseJson(test::readFile(dir_->path() / "manifest.json")));
  }
  static void TearDownTestSuite() {
    delete python_;
    delete gmime_;
    delete manifest_;
    delete dir_;
  }

  static fs::path PathOf(const std::string& Name) {
    return Name.rfind("gen_", 0) == 0 ? dir_->path() / Name : test::pythonEmailTestData() / Name;
  }

  static std::vector<Leaf> Significant(std::vector<Leaf> Leaves) {
    Leaves.erase(std::remove_if(Leaves.begin(), Leaves.end(),
                                [](const Leaf& l) { return !l.name && l.text256 == kEmptyDigest; }),
                 Leaves.end());
    return Leaves;
  }

  static bool SameLeaf(const Leaf& Ours, const Leaf& Theirs) {
    if (Ours.sha256 && Theirs.sha256) {
      const bool same = Ours.binary && Theirs.binary ? Ours.sha256 == Theirs.sha256 : Ours.text256 == Theirs.text256;
      if (!same) return false;
    }
    if (Ours.name && Theirs.name) return *Ours.name == fs::path(*Theirs.name).filename().string();
    return true;
  }

  static std::string Describe(const std::vector<Leaf>& Leaves) {
    std::string out;
    for (const Leaf& l : Leaves)
      out += "  " + (l.name ? *l.name : std::string("-")) + " " + l.type + " size " + std::to_string(l.size) +
             (l.binary ? " binary " : " text ") + (l.sha256 ? l.text256->substr(0, 12) : "(any)") + "\n";
    return out;
  }

  static void ExpectSameLeaves(const std::vector<Leaf>& Ours, const std::vector<Leaf>& Theirs, const char* Peer) {
    const std::vector<Leaf> a = Significant(Ours);
    const std::vector<Leaf> b = Significant(Theirs);
    bool same = a.size() == b.size();
    for (std::size_t i = 0; same && i < a.size(); ++i) same = SameLeaf(a[i], b[i]);
    EXPECT_TRUE(same) << "parser:\n" << Describe(a) << Peer << ":\n" << Describe(b);
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::map<std::string, std::vector<Leaf>>* python_ = nullptr;
  static inline std::map<std::string, std::vector<Leaf>>* gmime_ = nullptr;
  static inline test::JsonValue* manifest_ = nullptr;
};

TEST_F(MimeCorpus, LeafPartsMatchTheReferences) {
  for (const std::string& name : CorpusNames()) {
    SCOPED_TRACE(name);
    TmsMessage message;
    message.LoadFromFile(PathOf(name).string());
    const std::vector<Leaf> ours = test::LeavesOf(message);

    if (manifest_->has(name)) {
      std::vector<Leaf> expected;
      for (const test::JsonValue& l : (*manifest_)[name]["leaves"].items) expected.push_back(test::LeafFromJson(l));
      ExpectSameLeaves(ours, expected, "generator");
    }
    struct {
      Peer peer;
      const char* label;
      std::map<std::string, std::vector<Leaf>>* leaves;
    } const peers[] = {{Peer::Python, "python", python_}, {Peer::GMime, "gmime", gmime_}};
    for (const auto& p : peers) {
      if (DeviationFor(name, p.peer) != nullptr) continue;
      auto it = p.leaves->find(name);
      if (it == p.leaves->end()) continue;  // peer not installed or failed on it
      SCOPED_TRACE(p.label);
      ExpectSameLeaves(ours, it->second, p.label);
    }
  }
}

// Every deviation names a file of the corpus, so none is stale.
TEST_F(MimeCorpus, EveryDeviationNamesACorpusFile) {
  const std::vector<std::string> names = CorpusNames();
  for (const Deviation& d : kDeviations) {
    if (std::string(d.file).rfind("msg_", 0) == 0 && !fs::exists(test::pythonEmailTestData())) continue;
    EXPECT_NE(std::find(names.begin(), names.end(), d.file), names.end()) << d.file;
  }
}

// The structure errors among the deviations keep the whole message.
TEST(MimeCorpusDeviations, UnfollowableStructuresKeepTheOriginal) {
  QP_REQUIRE_PEER(fs::exists(test::pythonEmailTestData()), "Python's email test data");
  for (const char* name : {"msg_17.txt", "msg_25.txt", "msg_31.txt", "msg_33.txt", "msg_41.txt"}) {
    SCOPED_TRACE(name);
    TmsMessage message;
    message.LoadFromFile((test::pythonEmailTestData() / name).string());
    ASSERT_GE(message.Attachments().Count(), 1);
    const TmsAttItem& last = message.Attachments()[message.Attachments().Count() - 1];
    EXPECT_EQ(last.FileName(), "original.eml");
    EXPECT_EQ(last.Data(), test::readFile(test::pythonEmailTestData() / name));
    EXPECT_NE(std::find(message.Body().begin(), message.Body().end(),
                        "The original message will be stored as an attachment"),
              message.Body().end());
  }
}

}  // namespace
}  // namespace qp
