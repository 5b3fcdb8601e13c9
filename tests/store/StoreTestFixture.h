// What the message store tests share: a store made by the installer in a
// fresh machine root and data folder, outgoing records written the way the
// SMTP server writes them, and readers of the records and files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "store/StoreTable.h"
#include "store/StoreFiles.h"
#include "store/StoreInstaller.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "tests/store/RecentLog.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

// One MESSAGES.DBF record as text by field name.
using Record = std::map<std::string, std::string>;

// Each test gets a store that the installer builds in its own data folder, with four mailboxes.
// The settings point at that store only while the test runs. root_ and data_ are constructed
// before SetUp runs, so the folder already exists when the installer is called.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> args = {"--data", data_.path().string(), "--domain", "example.com"};
    // The address with a quote is there for the lookup tests. Each mailbox is passed as
    // "address:pw".
    for (const char* box : {"alice@example.com", "bob@example.com", "carol@example.com",
                            "o'brien@example.com"}) {
      args.push_back("--mailbox");
      args.push_back(std::string(box) + ":pw");
    }
    std::ostringstream out, err;
    // A failing ASSERT only leaves SetUp. The installer's error text is printed with the failure.
    ASSERT_EQ(RunStoreSetup(args, out, err), 0) << err.str();
    // The reset clears any setting left by an earlier test before DataPath is set. DataPath is
    // kept with a trailing "/", and dataPath() hands it to the store calls exactly as written
    // here.
    settings().reset();
    settings().DataPath = data_.path().string() + "/";
  }
  // This is reset again so that nothing after the test still points at the folder data_ removes.
  void TearDown() override { settings().reset(); }

  std::string dataPath() const { return settings().DataPath; }
  std::filesystem::path spool() const { return SpoolDirectory(dataPath()); }
  std::filesystem::path attach() const { return AttachDirectory(dataPath()); }

  // Sets a field of the mailbox with that address.
  void setMailboxField(const std::string& address, const std::string& field,
                       const std::string& value) {
    // Queries DIREC for the address and locks the first match. CONALL is written as an integer, so
    // value must parse with std::stol or it throws. Every other field is written as text. A
    // missing mailbox fails the assertion, which returns only from this helper, not from the test.
    TStoreTable direc(dataPath(), kDirecTable);
    direc.Query(StoreRecipientQuery(address));
    ASSERT_TRUE(direc.First()) << address;
    direc.LockCurrent();
    if (field == "CONALL")
      direc.SetInteger(field, std::stol(value));
    else
      direc.SetText(field, value);
    direc.FlushAndUnlock();
  }

  std::string mailboxField(const std::string& address, const std::string& field) {
    TStoreTable direc(dataPath(), kDirecTable);
    direc.Query(StoreRecipientQuery(address));
    if (!direc.First()) return "<none>";
    return direc.Text(field);
  }

  // An outgoing record as the SMTP server appends it (memos joined with
  // CR LF), with its message file and attachment files.
  struct OutMessage {
    // With the defaults the record has no recipients (toRec is empty). Its message file and body
    // both end in a lone "." line.
    int id = 0;
    std::vector<std::string> toRec;
    std::vector<std::string> body = {"Hello there.", "."};
    std::vector<std::string> trace = {"From: sender@example.com", "Subject: Greetings"};
    std::vector<std::string> attach;
    std::string flags = "1";
    std::string subject = "Greetings";
    std::string frid = "sender@example.com";
    std::string frname = "Sender Name";
    std::string messageFile = "Message-ID: <1@x>\r\nSubject: Greetings\r\n\r\nHello there.\r\n.\r\n";
    int status = 1;
  };

  void appendOut(const OutMessage& m) {
    // The message file is written before the record. An empty messageFile leaves the record
    // without a file.
    if (!m.messageFile.empty()) writeFile(MessageFilePath(dataPath(), m.id), m.messageFile);
    TStoreTable table(dataPath(), kMessagesTable);
    // The fields are set between StartAppend and Append. TOREL is always 1 and INOUT is always
    // "Out", and both date fields get the same fixed text with a trailing blank.
    table.StartAppend();
    table.SetInteger("ID", m.id);
    table.SetText("MESSAGE", JoinMemoLinesCrLf(m.body));
    table.SetText("TRACE", JoinMemoLinesCrLf(m.trace));
    table.SetText("SUBJECT", m.subject);
    table.SetText("DTRECSTR", "Sat, 12 Dec 2026 14:00:00 ");
    table.SetText("DTCMPSTR", "Sat, 12 Dec 2026 14:00:00 ");
    table.SetInteger("STATUS", m.status);
    table.SetInteger("TOREL", 1);
    table.SetText("FRNAME", m.frname);
    table.SetText("FRID", m.frid);
    table.SetText("FRMSYSTEM", "Internet");
    table.SetText("INOUT", "Out");
    table.SetText("ATTACH", JoinMemoLinesCrLf(m.attach));
    table.SetText("TOREC", JoinMemoLinesCrLf(m.toRec));
    table.SetText("FLAGS", m.flags);
    table.Append();
  }

  // An incoming record as written directly (for the sweeper).
  void appendIn(int id, int status, const std::vector<std::string>& attachLines = {}) {
    TStoreTable table(dataPath(), kMessagesTable);
    table.StartAppend();
    table.SetInteger("ID", id);
    table.SetText("INOUT", "In");
    table.SetText("TOID", "alice@example.com");
    table.SetInteger("STATUS", status);
    table.SetText("ATTACH", JoinMemoLinesCrLf(attachLines));
    table.Append();
  }

  // Both helpers build the same recipient line and differ only in the last field ("DW" here, empty
  // in internetLine). Only localLine lets the status be changed.
  static std::string localLine(const std::string& address, const std::string& status = "Ready") {
    return MakeRecipientLine("", "Main", "", status, "Internet", address, "DW");
  }
  static std::string internetLine(const std::string& address) {
    return MakeRecipientLine("", "Main", "", "Ready", "Internet", address, "");
  }

  // Every record (deleted ones included), in record order.
  std::vector<Record> records(const std::string& inOut = "") {
    std::vector<Record> result;
    TStoreTable table(dataPath(), kMessagesTable);
    for (bool on = table.First(); on; on = table.Next()) {
      if (!inOut.empty() && table.Text("INOUT") != inOut) continue;
      Record r;
      for (const char* f : {"ID", "INOUT", "STATUS", "TOREL", "FLAGS", "TOID", "FRID", "FRNAME",
                            "SUBJECT", "REPTOID", "DTRECSTR", "FRMSYSTEM", "TOMSYSTEM", "TYPE",
                            "MESSAGE", "TRACE", "ATTACH", "TOREC"})
        r[f] = table.Text(f);
      r["DELETED"] = table.IsDeleted() ? "1" : "0";
      result.push_back(r);
    }
    return result;
  }

  // Matches the ID text against std::to_string(id). It returns an empty Record when nothing
  // matches, so a later at() on it throws.
  Record outRecord(int id) {
    for (const Record& r : records("Out"))
      if (r.at("ID") == std::to_string(id)) return r;
    return {};
  }

  // The names in a folder (top level), sorted.
  static std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // root_ is declared first, so it is constructed before data_ and destroyed after it.
  TempMachineRoot root_;
  TempDir data_;
};

}  // namespace qp::test
