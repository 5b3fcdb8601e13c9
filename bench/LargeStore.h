// Large message stores for the benchmarks: 10k, 100k or 1M records made
// once through the store layer and kept under the build folder, then
// copied for each run so that every run starts from the same store.
//
// The store holds the local domain example.com with the mailboxes alice
// (kMailboxMessages new messages with their files, spread evenly through
// the table), bob (for mail arriving during a run) and 500 others whose new
// incoming copies fill the rest, with one record in ten an outgoing message
// waiting for the Internet pass.  Nothing in it is for the sweeper, so a
// start finds nothing to sweep.
#pragma once

#include <cstdio>
#include <string>

#include "base/IdCounters.h"
#include "bench/MailBenchSupport.h"
#include "store/StoreColumns.h"
#include "store/StoreFiles.h"
#include "store/StoreInstaller.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"

namespace qp::bench {

inline constexpr int kMailboxMessages = 1000;
inline constexpr int kOtherMailboxes = 500;

inline std::string BenchMessageText(int n) {
  std::string text = "From: Sender <sender@example.org>\r\nTo: alice@example.com\r\nSubject: message " +
                     std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                     "@example.org>\r\n\r\n";
  std::string line(70, 'b');
  while (text.size() < 2000) text += line + "\r\n";
  return text;
}

// The cache folder of the stores of this build.
inline fs::path StoreCache() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  return self.parent_path() / "large-stores";
}

inline void GenerateStore(const fs::path& data, int records) {
  fs::create_directories(data.parent_path());
  CreateStore(data.string());
  AddLocalDomain(data.string(), "example.com");
  AddMailbox(data.string(), "alice@example.com", "secret");
  AddMailbox(data.string(), "bob@example.com", "secret");
  const std::string dataPath = data.string() + "/";
  const int first = ReserveCounterIDs(dataPath, kMessagesCounter, records);
  if (first <= 0) throw std::runtime_error("no identifiers for the large store");
  TStoreTable table(dataPath, kMessagesTable);
  const int stride = records / kMailboxMessages;
  int alice = 0;
  for (int i = 0; i < records; ++i) {
    using namespace col::msg;
    const int id = first + i;
    const bool mine = i % stride == 0 && alice < kMailboxMessages;
    const bool out = !mine && i % 10 == 5;
    table.StartAppend();
    table.SetInteger(kId, id);
    table.SetText(kInOut, out ? "Out" : "In");
    table.SetInteger(kStatus, out ? 1 : 0);
    table.SetInteger(kToRel, out ? 2 : 0);
    table.SetText(kToId, mine ? std::string("alice@example.com")
                              : "user" + std::to_string(i % kOtherMailboxes) + "@example.com");
    table.SetText(kFrId, "sender@example.org");
    table.SetText(kFrName, "Sender");
    table.SetText(kSubject, "message " + std::to_string(i));
    table.SetText(kDtRecStr, "12/12/2026 10:00:00");
    if (out)
      table.SetText(kToRec, MakeRecipientLine("", "Main", "", "Ready", "Internet",
                                              "someone@example.net", "DW"));
    table.AppendDeferred();
    if (mine) {
      WriteText(MessageFilePath(dataPath, id), BenchMessageText(++alice) + ".\r\n");
    }
  }
  table.Flush();
}

// A fresh copy of the store of that many records (generated at the first
// use) in a new machine root under root, with its settings written; the
// data folder of the copy.
inline std::string LargeStoreCopy(const fs::path& root, int records) {
  const fs::path cached = StoreCache() / ("store-" + std::to_string(records));
  if (!fs::exists(cached / "complete")) {
    std::error_code ignored;
    fs::remove_all(cached, ignored);
    fs::path machine = StoreCache() / "machine";
    fs::create_directories(machine);
    setenv("QUILLPOST_ROOT", machine.c_str(), 1);
    auto start = Clock::now();
    GenerateStore(cached / "data", records);
    WriteText(cached / "complete", "");
    std::printf("(store of %d records generated in %.1f s, kept in %s)\n", records,
                Seconds(Clock::now() - start), cached.c_str());
  }
  setenv("QUILLPOST_ROOT", (root / "machine").c_str(), 1);
  fs::create_directories(root / "machine");
  const fs::path data = root / "store";
  fs::copy(cached / "data", data, fs::copy_options::recursive);
  return data.string();
}

}  // namespace qp::bench
