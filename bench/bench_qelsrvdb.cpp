// Benchmark of the table engine: for tables of 10,000, 100,000 and
// 1,000,000 records, the append rate, the cost of opening a table and
// seeking one key, random seeks by tag, a filtered walk visiting every
// record, a mailbox listing (a walk for the 100 records of one mailbox)
// visiting every record and served by a tag (its cost must not grow with
// the table), the identifier
// counters' open-seek-lock-update-flush-close cycle and pack.  Opening and
// one seek must cost the same at every size; a counter cycle must be bound
// by the disk's flush (shown beside it as a bare fdatasync).  "stored us" is
// what the SMTP server pays to make one accepted message durable: open the
// message table, append a record with its memo, flush and close.
//
// Usage: bench_qelsrvdb [--max N] [--dir DIR]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/qelsrvdb/qelsrvdb.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const FIELD4INFO kFields[] = {{"ID", 'N', 10, 0},     {"INOUT", 'C', 3, 0},   {"STATUS", 'N', 1, 0},
                              {"TOREL", 'N', 1, 0},   {"TOID", 'C', 40, 0},   {"SUBJECT", 'C', 60, 0},
                              {"MESSAGE", 'M', 10, 0}, {nullptr, 0, 0, 0}};
const TAG4INFO kTags[] = {{"ID", "ID", nullptr, 0},
                          {"MAILOUT", "ID", "INOUT='Out' .AND. STATUS=1 .AND. .NOT. DELETED()", 0},
                          {"USERID", "UPPER(TOID)", nullptr, 0},
                          {nullptr, nullptr, nullptr, 0}};

std::string userOf(long id) { return "user" + std::to_string(id % 5000) + "@example.com"; }

struct Row {
  long records;
  double appendPerSec;
  double openSeekMicros;
  double seekMicros;
  double walkPerSec;
  long walkHits;
  double mailboxScanMs;
  double mailboxTagMs;
  double mailoutPerSec;
  double storedMicros;
  double counterMicros;
  double fsyncMicros;
  double packSeconds;
};

void fail(const char* what) {
  std::fprintf(stderr, "bench_qelsrvdb: %s failed\n", what);
  std::exit(1);
}

double counterCycleMicros(const std::string& dir, int cycles) {
  const std::string path = dir + "/CS_IDS.DBF";
  {
    CODE4* c = code4initP();
    const FIELD4INFO f[] = {{"NAME", 'C', 12, 0}, {"ID", 'N', 10, 0}, {nullptr, 0, 0, 0}};
    const TAG4INFO t[] = {{"CSIX", "NAME", nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
    DATA4* d = d4create(c, path.c_str(), f, t);
    if (!d) fail("counter table");
    for (const char* n : {"Messages", "Direc"}) {
      d4appendStart(d, 0);
      f4assign(d4field(d, "NAME"), n);
      f4assignInt(d4field(d, "ID"), 0);
      d4append(d);
    }
    code4initUndoP(c);
  }
  auto start = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    CODE4* c = code4initP();
    code4memStartBlock(c, 80);
    DATA4* d = d4open(c, path.c_str());
    if (!d) fail("counter open");
    d4tagSelect(d, d4tag(d, "CSIX"));
    if (d4seek(d, "Messages") != r4success || d4lock(d, d4recNo(d)) != r4success) fail("counter seek/lock");
    FIELD4* id = d4field(d, "ID");
    f4assignLong(id, f4long(id) + 1);
    d4flush(d);
    d4unlock(d);
    d4close(d);
    code4initUndoP(c);
  }
  return secondsSince(start) * 1e6 / cycles;
}

double storedMessageMicros(const std::string& path, int cycles) {
  const std::string body(2000, 'm');
  auto start = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    CODE4* c = code4initP();
    DATA4* d = d4open(c, path.c_str());
    if (!d) fail("stored open");
    d4appendStart(d, 0);
    f4assignLong(d4field(d, "ID"), 900000000L + i);
    f4assign(d4field(d, "INOUT"), "In");
    f4assign(d4field(d, "TOID"), "someone@example.com");
    f4memoAssign(d4field(d, "MESSAGE"), body.c_str());
    if (d4append(d) != r4success || d4flush(d) != r4success) fail("stored append");
    code4initUndoP(c);
  }
  return secondsSince(start) * 1e6 / cycles;
}

double fsyncMicros(const std::string& dir, int n) {
  const std::string path = dir + "/sync.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  char b[64] = {};
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (::pwrite(fd, b, sizeof b, 0) < 0) fail("pwrite");
    ::fdatasync(fd);
  }
  ::close(fd);
  return secondsSince(start) * 1e6 / n;
}

Row run(const std::string& dir, long n) {
  Row row{};
  row.records = n;
  const std::string path = dir + "/MESSAGES.DBF";
  std::mt19937 rng(42);
  CODE4* c = code4initP();
  DATA4* d = d4create(c, path.c_str(), kFields, kTags);
  if (!d) fail("create");
  const std::string body(600, 'b');
  auto start = Clock::now();
  for (long id = 1; id <= n; ++id) {
    d4appendStart(d, 0);
    f4assignLong(d4field(d, "ID"), id);
    f4assign(d4field(d, "INOUT"), id % 10 == 0 ? "Out" : "In");
    f4assignInt(d4field(d, "STATUS"), id % 20 == 0 ? 1 : 0);
    f4assignInt(d4field(d, "TOREL"), 1);
    // One small mailbox of 100 messages spread over the whole table.
    const bool small = id % (n / 100) == 1;
    f4assign(d4field(d, "TOID"), small ? "Small@Example.com" : userOf(id).c_str());
    f4assign(d4field(d, "SUBJECT"), "A subject line of some length");
    f4memoAssign(d4field(d, "MESSAGE"), body.c_str());
    if (d4append(d) != r4success) fail("append");
  }
  d4flush(d);
  row.appendPerSec = n / secondsSince(start);
  code4initUndoP(c);

  // Open and one seek, each time from a fresh handle.
  const int opens = 300;
  start = Clock::now();
  for (int i = 0; i < opens; ++i) {
    CODE4* h = code4initP();
    DATA4* t = d4open(h, path.c_str());
    if (!t) fail("open");
    d4tagSelect(t, d4tag(t, "ID"));
    if (d4seek(t, std::to_string(1 + rng() % n).c_str()) != r4success) fail("seek after open");
    code4initUndoP(h);
  }
  row.openSeekMicros = secondsSince(start) * 1e6 / opens;

  c = code4initP();
  d = d4open(c, path.c_str());
  d4tagSelect(d, d4tag(d, "ID"));
  const int seeks = 20000;
  start = Clock::now();
  for (int i = 0; i < seeks; ++i) {
    if (d4seek(d, std::to_string(1 + rng() % n).c_str()) != r4success) fail("seek");
  }
  row.seekMicros = secondsSince(start) * 1e6 / seeks;

  // The outbound queue's filtered walk in record order, visiting every
  // record.
  d4tagSelect(d, nullptr);
  RELATE4* r = relate4init(d);
  relate4optimize(r, 0);
  relate4querySet(r, ".NOT. DELETED().AND. status=1 .AND. torel=1 .AND. inout='Out'");
  start = Clock::now();
  for (int rc = relate4top(r); rc == r4success; rc = relate4skip(r, 1)) ++row.walkHits;
  row.walkPerSec = n / secondsSince(start);
  relate4free(r, 0);

  // A POP3 mailbox listing: every record visited, then served by a tag.
  for (int useTags = 0; useTags <= 1; ++useTags) {
    r = relate4init(d);
    relate4optimize(r, useTags);
    relate4querySet(r, "InOut='In' .AND. Status=0 .AND. .NOT. DELETED() .AND.  UPPER(TOID) ='SMALL@EXAMPLE.COM'");
    const int rounds = useTags ? 200 : 1;
    start = Clock::now();
    long found = 0;
    for (int i = 0; i < rounds; ++i) {
      for (int rc = relate4top(r); rc == r4success; rc = relate4skip(r, 1)) ++found;
    }
    (useTags ? row.mailboxTagMs : row.mailboxScanMs) = secondsSince(start) * 1e3 / rounds;
    if (found != 100L * rounds || (useTags && std::string(relate4tagUsed(r)) != "USERID")) fail("mailbox walk");
    relate4free(r, 0);
  }

  // The MAILOUT tag holds only the queued records.
  d4tagSelect(d, d4tag(d, "MAILOUT"));
  long hits = 0;
  start = Clock::now();
  for (int rc = d4top(d); rc == r4success; rc = d4skip(d, 1)) ++hits;
  row.mailoutPerSec = hits / secondsSince(start);
  if (hits != row.walkHits) fail("MAILOUT walk");
  code4initUndoP(c);

  row.storedMicros = storedMessageMicros(path, 200);
  row.counterMicros = counterCycleMicros(dir, 200);
  row.fsyncMicros = fsyncMicros(dir, 200);

  // Pack after deleting every tenth record.
  c = code4initP();
  code4accessMode(c, 1);
  d = d4open(c, path.c_str());
  if (!d) fail("exclusive open");
  for (long rec = 1; rec <= n; rec += 10) {
    d4go(d, rec);
    d4delete(d);
  }
  d4flush(d);
  start = Clock::now();
  if (d4pack(d) != r4success) fail("pack");
  row.packSeconds = secondsSince(start);
  code4initUndoP(c);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  long maxRecords = 1000000;
  std::string base = std::filesystem::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--max") maxRecords = std::atol(argv[++i]);
    else if (std::string(argv[i]) == "--dir") base = argv[++i];
  }
  std::printf("%10s %12s %12s %10s %12s %12s %12s %12s %12s %14s %12s %10s\n", "records", "append/s",
              "open+seek us", "seek us", "filter rec/s", "mbox scan ms", "mbox tag ms", "MAILOUT/s",
              "stored us", "counter us", "fsync us", "pack s");
  for (long n : {10000L, 100000L, 1000000L}) {
    if (n > maxRecords) break;
    std::string dir = base + "/qelbench." + std::to_string(::getpid()) + "." + std::to_string(n);
    std::filesystem::create_directories(dir);
    Row r = run(dir, n);
    std::filesystem::remove_all(dir);
    std::printf("%10ld %12.0f %12.1f %10.1f %12.0f %12.1f %12.3f %12.0f %12.1f %14.1f %12.1f %10.2f\n",
                r.records, r.appendPerSec, r.openSeekMicros, r.seekMicros, r.walkPerSec,
                r.mailboxScanMs, r.mailboxTagMs, r.mailoutPerSec, r.storedMicros, r.counterMicros,
                r.fsyncMicros, r.packSeconds);
    std::fflush(stdout);
  }
  return 0;
}
