// Storing and delivering local mail: incoming copies stored per second by
// StoreMessage (each a durable message-file copy and a durable record), a
// local delivery pass over outgoing records with two local recipients each
// (copies per second), and the start-up sweep over the finished store.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/Settings.h"
#include "store/StoreTable.h"
#include "store/LocalDelivery.h"
#include "store/StoreFiles.h"
#include "store/StoreInstaller.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreSweeper.h"
#include "store/TVMailBox.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::string kMessageText(8 * 1024, 'x');

void WriteOut(const std::string& dir, int id) {
  std::ofstream(qp::MessageFilePath(dir, id), std::ios::binary) << kMessageText;
  qp::TStoreTable table(dir, qp::kMessagesTable);
  table.StartAppend();
  table.SetInteger("ID", id);
  table.SetText("INOUT", "Out");
  table.SetInteger("STATUS", 1);
  table.SetInteger("TOREL", 1);
  table.SetText("FLAGS", "1");
  table.SetText("FRID", "sender@bench.test");
  table.SetText("MESSAGE", "body line\r\n.\r\n");
  table.SetText("TOREC",
                qp::JoinMemoLinesCrLf(
                    {qp::MakeRecipientLine("", "Main", "", "Ready", "Internet", "a@bench.test", "DW"),
                     qp::MakeRecipientLine("", "Main", "", "Ready", "Internet", "b@bench.test", "DW")}));
  table.Append();
}

}  // namespace

int main() {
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
  return 0;
}
