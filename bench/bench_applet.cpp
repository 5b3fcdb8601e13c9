// The control panel's settings window: the time from CPL_DBLCLK to the
// window shown and ready (its controls filled, the mailbox list loaded),
// and the peak memory of the process that shows it, with a directory of
// 10,000 mailboxes beside a message store of 1,000,000 records.  The peer
// is the same window over an empty directory in the same run: the ratio
// tells what the mailboxes cost.  Targets: under 500 ms, under 100 MB.
//
//   bench_applet [--messages N] [--runs N]
//
// Each measurement runs in a process of its own (this program with --open),
// so that filling the store does not count towards its peak memory.
#include <sys/resource.h>

#include <QApplication>
#include <QTimer>

#include <cstring>
#include <memory>

#include "MailBenchSupport.h"
#include "applet/Applet.h"
#include "applet/TfQuillpostCPanel.h"
#include "base/IdCounters.h"
#include "platform/ControlPanel.h"
#include "platform/qelsrvdb/qelsrvdb.h"
#include "server/StoreFiles.h"
#include "server/StoreLayout.h"

namespace {

using namespace qp::bench;

struct HandleCloser {
  void operator()(CODE4* code) const { code4initUndoP(code); }
};

// Appends count records to a table of the store, each filled by fill.
template <class Fill>
bool AppendRecords(const std::string& data, std::string_view tableName, int count, Fill fill) {
  std::unique_ptr<CODE4, HandleCloser> code(code4initP());
  code4errOff(code.get(), 1);
  DATA4* table = d4open(code.get(), qp::ResolveStorePath(data, tableName).c_str());
  if (table == nullptr) return false;
  auto text = [&](const char* name, const std::string& value) {
    f4assignN(d4field(table, name), value.data(), static_cast<unsigned>(value.size()));
  };
  for (int i = 0; i < count; ++i) {
    d4appendStart(table, 0);
    d4blank(table);
    fill(table, text, i);
    if (d4append(table) < 0) return false;
  }
  d4unlock(table);
  bool ok = d4flush(table) >= 0;
  d4close(table);
  return ok;
}

bool FillMailboxes(const std::string& data, int count) {
  int first = qp::ReserveCounterIDs(data, "Direc", count);
  return AppendRecords(data, qp::kDirecTable, count, [&](DATA4* t, auto& text, int i) {
    std::string login = "user" + std::to_string(i);
    text("POPLOGIN", login);
    text("MUSERID", login + "@example.com");
    text("FIRSTNAME", "First" + std::to_string(i));
    text("LASTNAME", "Last" + std::to_string(i));
    f4assignInt(d4field(t, "ID"), first + i);
    f4assignInt(d4field(t, "ISACTIVE"), 1);
    f4assignInt(d4field(t, "CONALL"), i % 3 == 0 ? 0 : 1);
  });
}

bool FillMessages(const std::string& data, int count) {
  int first = qp::ReserveCounterIDs(data, "Messages", count);
  return AppendRecords(data, qp::kMessagesTable, count, [&](DATA4* t, auto& text, int i) {
    f4assignInt(d4field(t, "ID"), first + i);
    text("INOUT", i % 2 ? "In" : "Out");
    f4assignInt(d4field(t, "STATUS"), i % 5 == 0 ? 0 : 1);
    text("TOID", "user" + std::to_string(i % 10000) + "@example.com");
    text("FRID", "sender@example.org");
    text("SUBJECT", "message " + std::to_string(i));
  });
}

// In the measuring process: the applet opened through its entry; the window
// counts as shown when the event loop runs again after its show event.
int OpenAndMeasure() {
  static int argc = 1;
  static char name[] = "bench_applet";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  qp::LibraryMain();
  qp::AppletEntry(0, qp::platform::CPL_INIT, 0, 0);

  Clock::time_point shownAt{};
  struct ShowWatch : QObject {
    Clock::time_point* shownAt = nullptr;
    bool eventFilter(QObject* watched, QEvent* event) override {
      auto* window = qobject_cast<qp::TfQuillpostCPanel*>(watched);
      if (window && event->type() == QEvent::Show) {
        QTimer::singleShot(0, window, [this, window] {
          *shownAt = Clock::now();
          window->done(0);
        });
      }
      return false;
    }
  } watch;
  watch.shownAt = &shownAt;
  app.installEventFilter(&watch);

  auto start = Clock::now();
  qp::AppletEntry(0, qp::platform::CPL_DBLCLK, 0, 0);
  double ms = Millis(shownAt - start);
  qp::AppletEntry(0, qp::platform::CPL_EXIT, 0, 0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %.1f\n", ms, usage.ru_maxrss / 1024.0);
  return shownAt == Clock::time_point{} ? 1 : 0;
}

struct Row {
  std::vector<double> ms;
  double peakMb = 0;
};

Row Measure(const fs::path& self, int runs) {
  Row row;
  for (int run = 0; run < runs; ++run) {
    std::string command = "'" + self.string() + "' --open";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start " + command);
    double ms = 0, mb = 0;
    int got = std::fscanf(pipe, "%lf %lf", &ms, &mb);
    if (::pclose(pipe) != 0 || got != 2) throw std::runtime_error("the window was not shown");
    row.ms.push_back(ms);
    row.peakMb = std::max(row.peakMb, mb);
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc > 1 && std::strcmp(argv[1], "--open") == 0) return OpenAndMeasure();
  int messages = 1000000, runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
  }
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path root = MakeTempDir("bench_applet");

  std::printf("%12s %10s %12s %12s %12s %10s\n", "mailboxes", "messages", "median ms", "max ms",
              "peak MB", "ratio");
  double baseline = 0;
  for (int mailboxes : {0, 10000}) {
    fs::path dir = root / std::to_string(mailboxes);
    std::string data = MakeBenchStore(dir);
    WriteBenchSettings(data);
    auto fillStart = Clock::now();
    if (!FillMailboxes(data, mailboxes) || !FillMessages(data, mailboxes ? messages : 0)) {
      std::fprintf(stderr, "filling the store failed\n");
      return 1;
    }
    std::fprintf(stderr, "store of %d mailboxes filled in %.1f s\n", mailboxes,
                 Seconds(Clock::now() - fillStart));
    Row row = Measure(self, runs);
    double median = Percentile(row.ms, 0.5);
    if (mailboxes == 0) baseline = median;
    std::printf("%12d %10d %12.1f %12.1f %12.1f %10.2f\n", mailboxes, mailboxes ? messages : 0,
                median, *std::max_element(row.ms.begin(), row.ms.end()), row.peakMb,
                baseline > 0 ? median / baseline : 0.0);
  }
  std::printf("targets: under 500 ms and under 100 MB with 10,000 mailboxes\n");
  fs::remove_all(root);
  return 0;
}
