// Storing and delivering local mail: incoming copies stored per second by
// StoreMessage (each a durable message-file copy and a durable record), a
// local delivery pass over outgoing records with two local recipients each
// (copies per second), and the start-up sweep over the finished store.
//
// At scale (bench/LargeStore.h, 1M records unless a count is given): the
// cost of a delivery pass with nothing waiting, and the copies per second
// of a pass over 2,000 waiting messages, beside the rate at which vexo32's
// SMTP server takes messages for a local mailbox from 20 sessions in the
// same run: local delivery keeps up when it copies at least as fast.
//
//   bench_store_delivery [records]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "store/StoreTable.h"
#include "store/LocalDelivery.h"
#include "store/StoreFiles.h"
#include "store/StoreInstaller.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreSweeper.h"
#include "store/TVMailBox.h"
#include "bench/LargeStore.h"

namespace {

using qp::bench::Clock;
using qp::bench::Seconds;
namespace fs = std::filesystem;

const std::string kMessageText(8 * 1024, 'x');

// An outgoing record as the SMTP server writes it, with its message file,
// started on table and left for the caller to append.
void StartOut(qp::TStoreTable& table, const std::string& dir, int id, const std::string& toRec) {
  std::ofstream(qp::MessageFilePath(dir, id), std::ios::binary) << kMessageText;
  table.StartAppend();
  table.SetInteger("ID", id);
  table.SetText("INOUT", "Out");
  table.SetInteger("STATUS", 1);
  table.SetInteger("TOREL", 1);
  table.SetText("FLAGS", "1");
  table.SetText("FRID", "sender@example.org");
  table.SetText("MESSAGE", "body line\r\n.\r\n");
  table.SetText("TOREC", toRec);
}

std::string LocalLine(const std::string& address) {
  return qp::MakeRecipientLine("", "Main", "", "Ready", "Internet", address, "DW");
}

void WriteOut(const std::string& dir, int id) {
  qp::TStoreTable table(dir, qp::kMessagesTable);
  StartOut(table, dir, id, qp::JoinMemoLinesCrLf({LocalLine("a@bench.test"), LocalLine("b@bench.test")}));
  table.Append();
}

// Outgoing records as the SMTP server writes them for one local recipient.
void WriteLocalOut(const std::string& dir, int first, int count) {
  qp::TStoreTable table(dir, qp::kMessagesTable);
  for (int id = first; id < first + count; ++id) {
    StartOut(table, dir, id, LocalLine("bob@example.com"));
    table.AppendDeferred();
  }
  table.Flush();
}

// One SMTP session handing in messages for bob until stop.
int SmtpClient(int port, Clock::time_point stop) {
  using qp::bench::Lines;
  Lines lines(qp::bench::ConnectLoopback(port));
  lines.Line();
  lines.Line();
  lines.Send("HELO bench\r\n");
  lines.Line();
  int sent = 0;
  const std::string body = qp::bench::BenchMessageText(1) + ".\r\n";
  while (Clock::now() < stop && lines.Ok()) {
    lines.Send("MAIL FROM:<sender@example.org>\r\n");
    lines.Line();
    lines.Send("RCPT TO:<bob@example.com>\r\n");
    lines.Line();
    lines.Send("DATA\r\n");
    if (lines.Line().rfind("354", 0) != 0) break;
    lines.Send(body);
    if (lines.Line().rfind("250", 0) == 0) ++sent;
  }
  lines.Send("QUIT\r\n");
  lines.Line();
  return sent;
}

// Messages per second that vexo32 takes from sessions clients at once.
double SmtpIngest(int sessions) {
  using namespace qp::bench;
  fs::path root = MakeTempDir("qp-bench-ingest.");
  std::string data = MakeBenchStore(root);
  qp::AddMailbox(data, "bob@example.com", "secret");
  qp::StoreSetupOptions options = WriteBenchSettings(data);
  double rate = 0;
  {
    Child server({BuildProgram("vexo32").string(), "-N"},
                 {"QUILLPOST_ADMIN_PORT=" + std::to_string(FreePort())}, root / "vexo32.log");
    if (!WaitForPort(options.smtpPort)) return 0;
    std::atomic<int> total{0};
    auto start = Clock::now();
    auto stop = start + std::chrono::seconds(4);
    std::vector<std::thread> clients;
    for (int c = 0; c < sessions; ++c)
      clients.emplace_back([&] { total += SmtpClient(options.smtpPort, stop); });
    for (auto& client : clients) client.join();
    rate = total / Seconds(Clock::now() - start);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rate;
}

void AtScale(int records) {
  using namespace qp::bench;
  fs::path root = MakeTempDir("qp-bench-delivery.");
  std::string data = LargeStoreCopy(root, records);
  qp::settings().reset();
  qp::settings().DataPath = data + "/";
  const std::string dataPath = qp::settings().DataPath;
  std::printf("\nat %d records\n", records);
  std::printf("%-40s %8s %10s %12s\n", "operation", "count", "seconds", "per second");
  auto start = Clock::now();
  int idle = qp::LocalDeliveryPass();
  double s = Seconds(Clock::now() - start);
  std::printf("%-40s %8d %10.4f %12s\n", "delivery pass, nothing waiting", idle, s, "-");
  const int waiting = 2000;
  WriteLocalOut(dataPath, 900000000, waiting);
  start = Clock::now();
  int copies = qp::LocalDeliveryPass();
  s = Seconds(Clock::now() - start);
  const double copyRate = copies / s;
  std::printf("%-40s %8d %10.3f %12.0f\n", "delivery pass, copies (1 per rec)", copies, s, copyRate);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  const double ingest = SmtpIngest(20);
  std::printf("%-40s %8s %10s %12.0f\n", "SMTP ingest, 20 sessions, msg/s", "-", "-", ingest);
  std::printf("local delivery / SMTP ingest: %.2f (target: at least 1)\n",
              ingest > 0 ? copyRate / ingest : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = fs::temp_directory_path() / ("qp-bench-store." + std::to_string(getpid()));
  setenv("QUILLPOST_ROOT", (root / "machine").c_str(), 1);
  std::string dir = (root / "store").string();
  qp::CreateStore(dir);
  qp::AddMailbox(dir, "a@bench.test", "pw");
  qp::AddMailbox(dir, "b@bench.test", "pw");
  qp::settings().DataPath = dir + "/";
  const std::string dataPath = qp::settings().DataPath;

  std::printf("%-34s %8s %10s %12s\n", "operation", "count", "seconds", "per second");

  const int stores = 200;
  std::ofstream(qp::MessageFilePath(dataPath, 999999), std::ios::binary) << kMessageText;
  auto start = Clock::now();
  for (int i = 0; i < stores; ++i) {
    qp::TTVMailBox box;
    qp::TTVMsg& m = box.New();
    m.TOID = "a@bench.test";
    m.FRID = "sender@bench.test";
    m.Memo = {"body line"};
    m.PATTERNMSGFILE = qp::MessageFilePath(dataPath, 999999).string();
    m.StoreMessage();
  }
  double s = Seconds(Clock::now() - start);
  std::printf("%-34s %8d %10.3f %12.0f\n", "StoreMessage (8 KiB file)", stores, s, stores / s);

  const int outs = 200;
  for (int i = 0; i < outs; ++i) WriteOut(dataPath, 500000 + i);
  start = Clock::now();
  int copies = qp::LocalDeliveryPass();
  s = Seconds(Clock::now() - start);
  std::printf("%-34s %8d %10.3f %12.0f\n", "delivery pass, copies (2 per rec)", copies, s,
              copies / s);

  // Every stored copy taken, as after POP3 sessions: the sweep removes them.
  {
    qp::TStoreTable table(dataPath, qp::kMessagesTable);
    for (bool on = table.First(); on; on = table.Next()) {
      if (table.Text("INOUT") != "In") continue;
      table.LockCurrent();
      table.SetInteger("STATUS", 1);
      table.Unlock();
    }
    table.Flush();
  }
  qp::settings().Sweeper = 1;
  start = Clock::now();
  qp::SweepStore();
  s = Seconds(Clock::now() - start);
  int total = stores + outs + copies;
  std::printf("%-34s %8d %10.3f %12.0f\n", "sweep, records removed", total, s, total / s);

  std::error_code ec;
  fs::remove_all(root, ec);
  AtScale(argc > 1 ? std::atoi(argv[1]) : 1000000);
  return 0;
}
