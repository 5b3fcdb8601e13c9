// The store installer: a new store with every table, counter, folder and
// setting; refusing to overwrite; adding domains and mailboxes; and a store
// that outside xBase readers and the servers' own seeks both understand.
#include "store/StoreInstaller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/CBTable.h"
#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "store/StoreLayout.h"
#include "store/StoreQueries.h"
#include "tests/support/TestEnv.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// Each test gets a machine root and a data folder of its own, so the registry values and the store
// never carry over from one test to the next.
class StoreInstallerTest : public ::testing::Test {
 protected:
  // Runs the built vexo32setup program through a shell command line, with the arguments joined by
  // spaces. Quoting inside args is therefore shell quoting. The exit status is kept for Status().
  std::string Setup(const std::string& args) {
    test::CommandResult r =
        test::runCommand(test::programPath("vexo32setup").string() + " " + args);
    status_ = r.status;
    return r.output;
  }
  int Status() const { return status_; }

  // Opens the named table in the store folder with no index and returns its record count.
  int CountRecords(const char* table) {
    TCBTable t;
    t.SetDatabase(dir_);
    t.SetTableName(table);
    t.SetActive(true);
    return t.Count();
  }

  test::TempMachineRoot root_;
  test::TempDir data_;
  // Relies on data_ being declared, and so constructed, before dir_; the store sits in a subfolder
  // the installer itself has to make.
  std::string dir_ = data_.path().string() + "/store";
  // Stays -1 until Setup has run a command.
  int status_ = -1;
};

TEST_F(StoreInstallerTest, CreatesAStoreTheServerCanStartOn) {
  std::string out = Setup("--data " + dir_ +
                          " --smtp-port 2525 --pop-port 1110 --domain quillpost.test"
                          " --mailbox postmaster@quillpost.test:postmaster");
  ASSERT_EQ(Status(), 0) << out;

  // Every table that StoreTables lists must exist as a regular file under the spelling it gives.
  for (const StoreTable& t : StoreTables())
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir_) / t.fileName)) << t.fileName;
  EXPECT_TRUE(fs::is_directory(fs::path(dir_) / "SMTPFiles"));
  EXPECT_TRUE(fs::is_directory(fs::path(dir_) / "attach"));

  // The data path is stored with a trailing slash added.
  EXPECT_EQ(RegReadString("Server", "Data Path"), dir_ + "/");
  EXPECT_EQ(RegReadString("Server", "SMTP Listener Port"), "2525");
  EXPECT_EQ(RegReadString("Server", "POP Listener Port"), "1110");
  EXPECT_EQ(RegReadString("Server", "Local Domain Name"), "quillpost.test");
  // The default of -1 tells a missing value apart from a switch that is off.
  for (const char* on :
       {"SMTP Server On", "POP Server On", "Local Server On", "ISP Server On", "Sweeper"})
    EXPECT_EQ(RegReadInteger("Server", on, -1), 1) << on;

  // The mailbox as the applet makes one, found the way the servers look.
  TCBTable direc;
  direc.SetDatabase(dir_);
  direc.SetTableName("direc.dbf");
  // On the USERID index, both the address as written and UserIdSeekKey of a mixed-case spelling
  // must find the lowercase record.
  direc.SetIndexName("USERID");
  direc.SetActive(true);
  EXPECT_TRUE(direc.Seek("postmaster@quillpost.test"));  // as written
  ASSERT_TRUE(direc.Seek(UserIdSeekKey("PostMaster@Quillpost.TEST")));
  EXPECT_EQ(direc.FieldAsString("MUSERID"), "postmaster@quillpost.test");
  EXPECT_EQ(direc.FieldAsString("POPLOGIN"), "postmaster");
  EXPECT_EQ(direc.FieldAsString("MPASSWORD"), "postmaster");
  // The first mailbox takes ID 1, and the DIREC_ID index finds it by the unpadded text "1".
  EXPECT_EQ(direc.FieldAsInteger("ID"), 1);
  EXPECT_EQ(direc.FieldAsInteger("CONALL"), 1);
  EXPECT_EQ(direc.FieldAsInteger("ISACTIVE"), 1);
  EXPECT_EQ(direc.FieldAsString("MAILSYSTEM"), "Internet");
  direc.SetIndexName("DIREC_ID");
  EXPECT_TRUE(direc.Seek("1"));

  TCBTable domains;
  domains.SetDatabase(dir_);
  domains.SetTableName("DOMAIN.DBF");
  domains.SetIndexName("domname");
  domains.SetActive(true);
  EXPECT_TRUE(domains.Seek("quillpost.test"));
  // DomainSeekKey finds the domain from a mixed-case spelling; ISMX 1 is what marks the domain as
  // local.
  ASSERT_TRUE(domains.Seek(DomainSeekKey("QuillPost.test")));
  EXPECT_EQ(domains.FieldAsInteger("ISMX"), 1);

  // The server's own start-up reads what was written, and its counters
  // go on from the mailbox identifier taken.
  CaptureArgumentText("");
  LoadSettings();
  EXPECT_EQ(settings().DataPath, dir_ + "/");
  EXPECT_EQ(settings().SMTPListenerPort, 2525);
  EXPECT_EQ(settings().POPListenerPort, 1110);
  // The Messages counter stays at 0 and Direc at 1 after the one mailbox, so the next identifiers
  // are 1 and 2.
  EXPECT_EQ(NextMessageID(), 1);
  EXPECT_EQ(NextDirecID(), 2);
  // Clears the global settings so that no later test starts with this store's values.
  settings().reset();
}

// The MAILOUT index must list only records with INOUT "Out", STATUS 1 and TOREL 1. Of the six rows
// that leaves 1 and 4: row 2 has STATUS 0, rows 3 and 5 are "In", and row 6 has TOREL 0.
TEST_F(StoreInstallerTest, MailoutBringsUpOnlyOutgoingRecordsStillWaiting) {
  std::string created = Setup("--data " + dir_);
  ASSERT_EQ(Status(), 0) << created;
  TCBTable m;
  m.SetDatabase(dir_);
  m.SetTableName("MESSAGES.DBF");
  m.SetActive(true);
  struct {
    int id;
    const char* inout;
    int status;
    int torel;
  } rows[] = {{1, "Out", 1, 1}, {2, "Out", 0, 1}, {3, "In", 0, 0}, {4, "Out", 1, 1},
              {5, "In", 1, 0},  {6, "Out", 1, 0}};
  for (const auto& r : rows) {
    m.Append();
    m.SetFieldInteger("ID", r.id);
    m.SetFieldString("INOUT", r.inout);
    m.SetFieldInteger("STATUS", r.status);
    m.SetFieldInteger("TOREL", r.torel);
    m.SetFieldString("TOREC", "\tMain\t\tReady\tInternet\tx@b.test\t\r\n");
    m.Post();
  }
  // Opens a fresh table on each call, so every walk reads the index as it stands now.
  auto walk = [&] {
    TCBTable out;
    out.SetDatabase(dir_);
    out.SetTableName("MESSAGES.DBF");
    out.SetIndexName("MAILOUT");
    out.SetActive(true);
    std::vector<int> ids;
    for (out.First(); !out.Eof(); out.Next()) ids.push_back(out.FieldAsInteger("ID"));
    return ids;
  };
  EXPECT_EQ(walk(), (std::vector<int>{1, 4}));

  // Outbound delivery finishes each record as it walks: a finished record
  // leaves the tag under the cursor, and the walk still reaches the next.
  {
    TCBTable out;
    out.SetDatabase(dir_);
    out.SetTableName("MESSAGES.DBF");
    out.SetIndexName("MAILOUT");
    out.SetActive(true);
    std::vector<int> visited;
    // Each posted record drops out of MAILOUT while the cursor is on it, yet Next must still reach
    // record 4.
    for (out.First(); !out.Eof(); out.Next()) {
      visited.push_back(out.FieldAsInteger("ID"));
      out.SetFieldString("TOREC", "\tMain\t\tSent\tInternet\tx@b.test\t");
      out.SetFieldInteger("STATUS", 0);
      out.Post();
    }
    EXPECT_EQ(visited, (std::vector<int>{1, 4}));
    EXPECT_EQ(walk(), std::vector<int>{});
  }
  // Reopens m with no index, so it walks every record and its earlier append state is left behind.
  m.SetActive(false);
  m.SetTableName("MESSAGES.DBF");
  m.SetActive(true);
  for (m.First(); !m.Eof(); m.Next()) {
    if (m.FieldAsInteger("ID") == 1 || m.FieldAsInteger("ID") == 4) {
      m.SetFieldInteger("STATUS", 1);
      m.Post();
    }
  }
  EXPECT_EQ(walk(), (std::vector<int>{1, 4}));

  // A zero-padded key such as "00000001" and an unpadded one such as "4" both find their records
  // on the ID index. Setting STATUS 0 takes record 1 out of MAILOUT, and deleting record 4 takes
  // it out too.
  m.SetIndexName("ID");
  ASSERT_TRUE(m.Seek("00000001"));  // the sweeper seeks a stored name's first 8 characters
  m.SetFieldInteger("STATUS", 0);   // delivered
  m.Post();
  ASSERT_TRUE(m.Seek("4"));
  m.Delete();
  EXPECT_EQ(walk(), std::vector<int>{});
}

// The exact output of a first run, including the login taken from the local part and the ID given.
TEST_F(StoreInstallerTest, RefusesToOverwriteButAddsDomainsAndMailboxes) {
  EXPECT_EQ(Setup("--data " + dir_ + " --domain a.test --mailbox ann@a.test:pw"),
            "Created an empty message store in " + dir_ +
                "/\nLocal domain a.test added\nMailbox ann@a.test added (login ann, ID 1)\n");
  ASSERT_EQ(Status(), 0);

  // The first run stored the SMTP port 25, so asking for 2626 without --replace-settings is
  // refused with status 1 and changes nothing.
  std::string out = Setup("--data " + dir_ + " --smtp-port 2626");
  EXPECT_EQ(Status(), 1);
  EXPECT_NE(out.find("its \"SMTP Listener Port\" is 25, not 2626; nothing was changed"), std::string::npos) << out;
  EXPECT_EQ(RegReadString("Server", "SMTP Listener Port"), "25");
  EXPECT_EQ(CountRecords("DIREC.DBF"), 1);

  // The shell quotes keep the apostrophe in the address. The domain c.test of the third mailbox
  // gets its own domain record although it was never given with --domain, so there are three
  // domains.
  out = Setup("--data " + dir_ + " --domain b.test --mailbox bob@b.test:pw --mailbox \"o'hara@c.test:x\"");
  EXPECT_EQ(Status(), 0) << out;
  EXPECT_EQ(CountRecords("DIREC.DBF"), 3);
  EXPECT_EQ(CountRecords("domain.dbf"), 3);  // c.test listed, not local

  // Each of these runs must be refused with status 1 and its message. An address is matched
  // without regard to case (ANN), and the login "ann" clashes even under another domain.
  struct {
    const char* args;
    const char* message;
  } refused[] = {
      {" --mailbox ANN@a.test:other", "already uses the address or login"},
      {" --mailbox ann@z.test:other", "already uses the address or login"},
      {" --mailbox nobody:pw", "is not a mailbox address"},
      {" --mailbox @a.test:pw", "is not a mailbox address"},
      {" --domain 'a b'", "is not a domain name"},
  };
  for (const auto& r : refused) {
    out = Setup("--data " + dir_ + r.args);
    EXPECT_EQ(Status(), 1) << r.args;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.args << ": " << out;
  }
  EXPECT_EQ(CountRecords("DIREC.DBF"), 3);
}

// Calls that would swap the store or the ports of a machine root that is
// set up already, or make a mailbox nobody can log in to, are refused and
// change nothing; --replace-settings changes what it is asked to.
TEST_F(StoreInstallerTest, RefusedCallsOnASetUpRootChangeNothing) {
  // The output must begin with "Created".
  ASSERT_EQ(Setup("--data " + dir_ + " --smtp-port 2525 --pop-port 1110 --domain a.test --mailbox ann@a.test:pw")
                .find("Created"),
            0u);
  // This folder is never made by any refused call, which the loop checks.
  const std::string other = data_.path().string() + "/other";
  const std::string root = root_.path().string();
  // Status 1 is for a refusal on a root that is already set up, and status 2 is for a mailbox
  // given without a password.
  struct {
    std::string args;
    int status;
    std::string message;
  } refused[] = {
      {"--data " + other + " --mailbox bob@a.test:pw", 1,
       "vexo32setup: the machine root " + root + " is set up already: it uses the message store in " + dir_ +
           "/, not " + other + "/; nothing was changed (give --replace-settings to change it, or set "
           "QUILLPOST_ROOT to another machine root)\n"},
      {"--data " + other, 1, "it uses the message store in " + dir_ + "/, not " + other + "/"},
      {"--data " + dir_ + " --smtp-port 25 --mailbox bob@a.test:pw", 1,
       "its \"SMTP Listener Port\" is 2525, not 25; nothing was changed"},
      {"--data " + dir_ + " --pop-port 110 --domain b.test", 1, "its \"POP Listener Port\" is 1110, not 110"},
      {"--data " + dir_ + " --smtp-port 2600", 1,
       "vexo32setup: the machine root " + root + " is set up already: its \"SMTP Listener Port\" is 2525, not "
           "2600; nothing was changed (give --replace-settings to change it, or set QUILLPOST_ROOT to another "
           "machine root)\n"},
      {"--data " + dir_ + " --pop-port 1111", 1, "its \"POP Listener Port\" is 1110, not 1111; nothing was changed"},
      {"--data " + dir_ + " --smtp-port 2525", 1,
       "a message store already exists in " + dir_ + "; it was left as it is (give --domain or --mailbox"},
      {"--data " + dir_ + " --mailbox bob@a.test", 2,
       "vexo32setup: --mailbox bob@a.test has no password: give ADDRESS:PASSWORD (a mailbox without a password "
       "can never log in)\n"},
      {"--data " + dir_ + " --mailbox bob@a.test:", 2, "--mailbox bob@a.test: has no password"},
  };
  // After every refused call, the registry values, the mailbox count and the domain count must
  // still be those of the first run.
  for (const auto& r : refused) {
    std::string out = Setup(r.args);
    EXPECT_EQ(Status(), r.status) << r.args;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.args << ": " << out;
    EXPECT_EQ(RegReadString("Server", "Data Path"), dir_ + "/") << r.args;
    EXPECT_EQ(RegReadString("Server", "SMTP Listener Port"), "2525") << r.args;
    EXPECT_EQ(RegReadString("Server", "POP Listener Port"), "1110") << r.args;
    EXPECT_EQ(CountRecords("DIREC.DBF"), 1) << r.args;
    EXPECT_EQ(CountRecords("domain.dbf"), 1) << r.args;
    EXPECT_FALSE(fs::exists(other)) << r.args;
  }

  // The same ports again are no change; a mailbox of a domain that is not
  // local is added with a word on what that means.
  std::string out = Setup("--data " + dir_ + " --smtp-port 2525 --mailbox bob@far.test:pw");
  // Giving the same port again counts as no change, so the mailbox of the non-local domain is
  // added, with a note.
  EXPECT_EQ(Status(), 0) << out;
  EXPECT_EQ(out, "Adding to the message store in " + dir_ + "/ (machine root " + root +
                     ")\nMailbox bob@far.test added (login bob, ID 2)\n"
                     "Note: far.test is not a local domain; it was listed as not local (ISMX 0), so mail sent "
                     "to bob@far.test through this post office goes out to the Internet instead of into the "
                     "mailbox (give --domain far.test to make it local)\n");

  // Asked for explicitly: a new store for the root; the ports not given stay.
  out = Setup("--data " + other + " --replace-settings --pop-port 1111");
  // --replace-settings switches the root to the other store and changes only the port that was
  // given.
  EXPECT_EQ(Status(), 0) << out;
  EXPECT_EQ(RegReadString("Server", "Data Path"), other + "/");
  EXPECT_EQ(RegReadString("Server", "SMTP Listener Port"), "2525");
  EXPECT_EQ(RegReadString("Server", "POP Listener Port"), "1111");
  // Back on the first store, its two mailboxes, ann and bob, are still there.
  out = Setup("--data " + dir_ + " --replace-settings");
  EXPECT_EQ(Status(), 0) << out;
  EXPECT_EQ(RegReadString("Server", "Data Path"), dir_ + "/");
  EXPECT_EQ(CountRecords("DIREC.DBF"), 2);
}

// A folder named RULES.DBF stops that table from being made. CreateStore must throw EStoreSetup
// naming it, remove the tables it had already made, and keep the blocking folder and notes.txt.
// Afterwards StoreExists must report no store.
TEST_F(StoreInstallerTest, FailedCreationLeavesNothingBehind) {
  // Something in the way of one table: the tables made before it go again,
  // what was there before stays.
  fs::create_directories(fs::path(dir_) / "RULES.DBF");
  test::writeFile(fs::path(dir_) / "notes.txt", "mine");
  try {
    CreateStore(dir_);
    ADD_FAILURE() << "no error";
  } catch (const EStoreSetup& e) {
    EXPECT_NE(std::string(e.what()).find("can not create " + dir_ + "/RULES.DBF"),
              std::string::npos)
        << e.what();
  }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"RULES.DBF", "notes.txt"}));
  EXPECT_FALSE(StoreExists(dir_));
}

// Every malformed command line must end with status 2 and a message from vexo32setup; the relative
// folder "x" must never be made in the working directory.
TEST_F(StoreInstallerTest, BadCommandLinesAreRefusedWithUsage) {
  for (const char* args : {"", "--smtp-port 25", "--data", "--data x --smtp-port 0",
                           "--data x --pop-port http", "--data x --bogus"}) {
    std::string out = Setup(args);
    EXPECT_EQ(Status(), 2) << args;
    EXPECT_NE(out.find("vexo32setup: "), std::string::npos) << args;
  }
  EXPECT_FALSE(fs::exists("x"));
}

// Lists every field of the named tables and the values of every record, the
// way an ordinary xBase reader (python3-dbfread) sees them.
constexpr const char* kReader = R"(
import os, sys
from dbfread import DBF
folder = sys.argv[1]
for name in sys.argv[2:]:
    table = DBF(os.path.join(folder, name), load=True, char_decode_errors='strict')
    for f in table.fields:
        print(name, f.name, f.type, f.length if f.type != 'M' else '')
    for r in table.records:
        print(name, 'record', '|'.join('%s=%s' % (k, str(v).strip()) for k, v in r.items()))
)";

// Runs the dbfread script over every table. The expected text comes from StoreTables: name, type
// and width for each field, with no width for memo fields. Record lines are expected only for
// DIREC.DBF, domain.dbf and CS_IDS.DBF.
TEST_F(StoreInstallerTest, OutsideReaderOpensEveryTableWithEveryField) {
  std::string out = Setup("--data " + dir_ + " --domain a.test --mailbox ann@a.test:pw");
  ASSERT_EQ(Status(), 0) << out;
  fs::path script = data_.path() / "read.py";
  test::writeFile(script, kReader);
  std::string command = "/usr/bin/python3 " + script.string() + " " + dir_;
  std::string expected;
  for (const StoreTable& t : StoreTables()) {
    command += " " + t.fileName;
    for (const StoreField& f : t.fields)
      expected += t.fileName + " " + f.name + " " + f.type + " " +
                  (f.type == 'M' ? std::string() : std::to_string(f.width)) + "\n";
    // These three tables get field lines only; no record line is expected for them.
    if (t.fileName == "MESSAGES.DBF" || t.fileName == "RULES.DBF" || t.fileName == "RULCRIT.DBF")
      continue;
    if (t.fileName == "DIREC.DBF")
      expected += "DIREC.DBF record ID=1|MUSERID=ann@a.test|POPLOGIN=ann|MPASSWORD=pw|"
                  "POPSERVER=|FIRSTNAME=|LASTNAME=|CSCNAME=|MMEMO=None|FLAG=|CONALL=1|ISACTIVE=1|"
                  "LOCALOK=0|MAILSYSTEM=Internet|ORG=|DEPARTMENT=\n";
    if (t.fileName == "domain.dbf") expected += "domain.dbf record DOMNAME=a.test|ISMX=1\n";
    // The counter rows hold 0 for Messages and 1 for Direc, which is why NextMessageID gives 1 and
    // NextDirecID gives 2.
    if (t.fileName == "CS_IDS.DBF")
      expected += "CS_IDS.DBF record NAME=Messages|ID=0\nCS_IDS.DBF record NAME=Direc|ID=1\n";
  }
  test::CommandResult r = test::runCommand(command);
  ASSERT_EQ(r.status, 0) << r.output;
  // The output must match in full, in the order that StoreTables lists the tables and fields.
  EXPECT_EQ(r.output, expected);
}

}  // namespace
}  // namespace qp
