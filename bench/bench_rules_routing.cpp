// Mail rules and routing: StoreMessage copies per second for a mailbox
// with 0, 10 and 50 rules of three criteria each, and with every copy also
// routed to Postfix's smtp-sink, in one table beside the copy rate of a
// mailbox without rules or routing; and the rules alone per second.
#include <cstdio>
#include <memory>

#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "bench/BenchTiming.h"
#include "bench/MailBenchSupport.h"
#include "server/routing/Routing.h"
#include "store/MailRules.h"
#include "store/StoreColumns.h"
#include "store/StoreFiles.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "store/TVMailBox.h"

namespace {

using namespace qp::bench;

constexpr int kCopies = 200;
constexpr int kRounds = 5;

// Looks the address up in the directory table and returns the id of the first matching record;
// when no record matches it returns -1, and AddRules would then write -1 as the owner of every
// rule and criterion.
long MailboxId(const std::string& data, const std::string& address) {
  qp::TStoreTable direc(data, qp::kDirecTable);
  direc.Query(qp::StoreRecipientQuery(address));
  return direc.First() ? direc.Integer(qp::col::direc::kId) : -1;
}

// count rules of three criteria each, none of which holds for the
// benchmark's messages, so every criterion is read and tested.
void AddRules(const std::string& data, const std::string& address, int count) {
  // Rules and criteria carry the same owner id, and a criterion is tied to its rule by that owner
  // and the rule's name; for example, "rule 3" gets three criteria, on Subject:, From: and Memo:.
  const long owner = MailboxId(data, address);
  qp::TStoreTable rules(data, qp::kRulesTable);
  qp::TStoreTable criteria(data, qp::kRuleCriteriaTable);
  for (int i = 0; i < count; ++i) {
    const std::string name = "rule " + std::to_string(i);
    rules.StartAppend();
    rules.SetInteger(qp::col::rule::kOwnerId, owner);
    rules.SetInteger(qp::col::rule::kOrder, i);
    rules.SetText(qp::col::rule::kName, name);
    rules.SetText(qp::col::rule::kAction, "Assign to folder:");
    rules.SetText(qp::col::rule::kActPar1, "Folder " + std::to_string(i));
    // Records go in with AppendDeferred, and each table is flushed once after the loop; for count
    // 10 that is 10 rule records and 30 criteria.
    rules.AppendDeferred();
    const char* objects[] = {"Subject:", "From:", "Memo:"};
    for (const char* object : objects) {
      criteria.StartAppend();
      criteria.SetInteger(qp::col::crit::kOwnerId, owner);
      criteria.SetText(qp::col::crit::kName, name);
      criteria.SetText(qp::col::crit::kObject, object);
      criteria.SetText(qp::col::crit::kAttrib, "never there " + std::to_string(i));
      criteria.SetText(qp::col::crit::kCriteria, "contains");
      criteria.AppendDeferred();
    }
  }
  rules.Flush();
  criteria.Flush();
}

double StoreRate(const std::string& data, const std::string& address) {
  // Every copy points at the one message file prepared in main (number 999999), so each
  // StoreMessage call handles the same 2 KB message.
  const std::string pattern = qp::MessageFilePath(data + "/", 999999).string();
  return perSecond(kCopies, [&] {
    for (int i = 0; i < kCopies; ++i) {
      // A new box and message on each pass, so every copy starts from an empty message with only
      // these fields set.
      qp::TTVMailBox box;
      qp::TTVMsg& m = box.New();
      m.TOID = address;
      m.FRID = "sender@bench.test";
      m.SUBJECT = "Benchmark message";
      m.Memo = {"body line"};
      m.PATTERNMSGFILE = pattern;
      m.StoreMessage();
    }
  });
}

// The rules alone, without storing: calls per second.
double RulesRate(const std::string& address) {
  // Each call applies the rules of the message's mailbox to one message; nothing is stored.
  constexpr int kCalls = 2000;
  qp::TTVMsg m;
  m.FRID = "sender@bench.test";
  m.SUBJECT = "Benchmark message";
  m.Memo = {"body line"};
  return perSecond(kCalls, [&] {
    for (int i = 0; i < kCalls; ++i) {
      // TOID is assigned again on every call, so each call starts from the mailbox's address.
      m.TOID = address;
      qp::ApplyMailRules(m);
    }
  });
}

}  // namespace

int main() {
  const fs::path root = MakeTempDir("qp-bench-rules");
  const std::string data = MakeBenchStore(root);
  qp::settings().DataPath = data + "/";
  const char* boxes[] = {"none@example.com", "ten@example.com", "fifty@example.com",
                         "routed@example.com"};
  for (const char* box : boxes) qp::AddMailbox(data, box, "pw");
  AddRules(data, "ten@example.com", 10);
  AddRules(data, "fifty@example.com", 50);
  // This is the message file that every copy refers to: two headers, 2048 bytes of body, and the
  // SMTP end-of-data line.
  WriteText(qp::MessageFilePath(data + "/", 999999),
            "Message-ID: <1@bench>\r\nSubject: Benchmark message\r\n\r\n" +
                std::string(2048, 'x') + "\r\n.\r\n");
  // The router is installed once; whether copies are routed is chosen by the registry switch,
  // which starts off here and is set for each row in the loop below.
  qp::SetCopyRouter(&qp::RouteStoredCopy);
  qp::RegWriteString("ISP", "Route to other SMTP Server", "0");

  const fs::path tools = PostfixTools(QP_SOURCE_DIR);
  const int port = FreePort();
  std::unique_ptr<Child> sink;
  if (!tools.empty()) {
    sink = std::make_unique<Child>(
        std::vector<std::string>{(tools / "smtp-sink").string(), "-u", "nobody", "-c",
                                 "127.0.0.1:" + std::to_string(port), "100"},
        std::vector<std::string>{"LD_LIBRARY_PATH=" +
                                 (tools.parent_path() / "lib" / "postfix").string()});
    if (!WaitForPort(port)) sink.reset();
  }
  qp::RegWriteString("ISP", "SMTP Server to route mail to", "127.0.0.1");
  // The port is written even when no sink runs; only the routed row, which is then removed, would
  // use it.
  qp::RegWriteInteger("ISP", "Route to Port", port);

  struct Row {
    const char* label;
    const char* mailbox;
    bool routed;
    std::vector<double> rates;
  };
  std::vector<Row> rows = {{"no rules, no routing", "none@example.com", false, {}},
                           {"10 rules of 3 criteria", "ten@example.com", false, {}},
                           {"50 rules of 3 criteria", "fifty@example.com", false, {}},
                           {"no rules, every copy routed to smtp-sink", "routed@example.com", true,
                            {}}};
  // This pop_back removes only the routed row because that row is last in the list.
  if (!sink) rows.pop_back();
  // The rows take turns, round after round, so that a slow spell of the
  // disk falls on all of them; each row reports its median round.
  for (int round = 0; round < kRounds; ++round) {
    for (Row& row : rows) {
      // The switch is set before every row's round, so the routed row's "1" never carries over to
      // the rows after it.
      qp::RegWriteString("ISP", "Route to other SMTP Server", row.routed ? "1" : "0");
      row.rates.push_back(StoreRate(data, row.mailbox));
    }
  }
  std::printf("StoreMessage, 2 KB message, median of %d rounds of %d copies (copies/s)\n",
              kRounds, kCopies);
  std::printf("%-40s %12s %8s\n", "mailbox", "copies/s", "ratio");
  // Ratios are taken against the first row's median; for example, a median of 1500 copies/s
  // against a base of 3000 prints 0.50.
  const double base = Percentile(rows[0].rates, 0.5);
  for (Row& row : rows) {
    const double rate = Percentile(row.rates, 0.5);
    std::printf("%-40s %12.0f %8.2f\n", row.label, rate, rate / base);
  }
  if (!sink)
    std::printf("%-40s %12s\n", "routed to smtp-sink", "skipped (no smtp-sink)");

  std::printf("\nThe rules alone, without storing (calls/s)\n");
  std::printf("%-40s %12s\n", "mailbox", "calls/s");
  // The routed row is left out here, because routing plays no part in ApplyMailRules alone.
  for (const Row& row : rows)
    if (!row.routed)
      std::printf("%-40s %12.0f\n", row.label, RulesRate(row.mailbox));
  // The router is cleared before the store directory is removed.
  qp::SetCopyRouter(nullptr);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
