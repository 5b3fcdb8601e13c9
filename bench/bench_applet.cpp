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
//
// A second table (this program with --pages, in a process of its own)
// times the window's own pages over a large store: the mailbox list
// reloaded with 10,000 mailboxes, the outgoing queue reloaded with 100,000
// queued records, and a log-view tick on a 100 MB log that grew by 100
// lines.  Each is set beside a peer in the same run: the store walk alone
// for the two lists, and reading the whole log for the tick (what a view
// that reloads the day's file pays).  Targets: under 300 ms, under 1 s,
// under 5 ms.
#include <sys/resource.h>

#include <QApplication>
#include <QListWidget>
#include <QTimer>

#include <cstring>
#include <fstream>
#include <memory>

#include "MailBenchSupport.h"
#include "applet/Applet.h"
#include "applet/TfQuillpostCPanel.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "store/Directory.h"
#include "store/MessageQueues.h"
#include "store/StoreLines.h"
#include "platform/ControlPanel.h"
#include "platform/qelsrvdb/qelsrvdb.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"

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

bool FillOutgoingQueue(const std::string& data, int count) {
  int first = qp::ReserveCounterIDs(data, "Messages", count);
  return AppendRecords(data, qp::kMessagesTable, count, [&](DATA4* t, auto& text, int i) {
    f4assignInt(d4field(t, "ID"), first + i);
    text("INOUT", "Out");
    f4assignInt(d4field(t, "STATUS"), 1);
    f4assignInt(d4field(t, "TOREL"), 1);
    text("FRID", "user" + std::to_string(i % 10000) + "@example.com");
    text("SUBJECT", "queued message " + std::to_string(i));
    std::string recipients = qp::JoinMemoLinesCrLf(
        {qp::MakeRecipientLine("", "Main", "", "Ready", "Internet", "someone" + std::to_string(i) + "@far.example", ""),
         qp::MakeRecipientLine("", "Main", "", "Ready", "Internet", "other@far.example", "")});
    f4memoAssignN(d4field(t, "TOREC"), recipients.data(), static_cast<unsigned>(recipients.size()));
  });
}

void AppendLogLines(const fs::path& path, int count, int& next) {
  std::ofstream log(path, std::ios::binary | std::ios::app);
  for (int line = 0; line < count; ++line, ++next)
    log << "2026-12-12 10:00:00 , Message from user" << next % 10000
        << "@example.com accepted for 2 recipient(s), id " << next << "\r\n";
}

// The peer of a tick: the whole day's file read and its last 200 lines taken.
std::size_t ReadWholeLog(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t lines = 0, at = bytes.size();
  while (lines < 200 && at > 0 && (at = bytes.rfind('\n', at - 1)) != std::string::npos) ++lines;
  return lines;
}

template <class Work>
std::vector<double> Time(int runs, Work work) {
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    work();
    ms.push_back(Millis(Clock::now() - start));
  }
  return ms;
}

void PrintRow(const char* what, const char* size, const std::vector<double>& own,
              const std::vector<double>& peer, const char* target) {
  double median = Percentile(own, 0.5), peerMedian = Percentile(peer, 0.5);
  std::printf("%-22s %-22s %10.2f %10.2f %12.2f %9.4f  %s\n", what, size, median,
              *std::max_element(own.begin(), own.end()), peerMedian,
              peerMedian > 0 ? median / peerMedian : 0.0, target);
}

// In the measuring process of the second table: the window over a store
// of 10,000 mailboxes and 100,000 queued records, and a 100 MB log.
int MeasurePages(int runs) {
  fs::path root = MakeTempDir("bench_applet_pages");
  std::string data = MakeBenchStore(root);
  WriteBenchSettings(data);
  qp::RegWriteString("Server", "Log to windows SMTP", "1");
  if (!FillMailboxes(data, 10000) || !FillOutgoingQueue(data, 100000)) {
    std::fprintf(stderr, "filling the store failed\n");
    return 1;
  }
  fs::path log = qp::LogFilePath(qp::kLogSMTP, std::chrono::system_clock::now());
  fs::create_directories(log.parent_path());
  int next = 0;
  while (!fs::exists(log) || fs::file_size(log) < 100u * 1024 * 1024) AppendLogLines(log, 100000, next);
  qp::LoadSettings();
  static int argc = 1;
  static char name[] = "bench_applet";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  qp::TfQuillpostCPanel window;
  window.show();  // its pages take their settings when shown
  QApplication::processEvents();
  std::string dataPath = qp::settings().DataPath;

  std::printf("%-22s %-22s %10s %10s %12s %9s  %s\n", "measurement", "size", "median ms", "max ms",
              "peer ms", "ratio", "target");
  auto reload = Time(runs, [&] { window.LoadMailboxList(); });
  auto walk = Time(runs, [&] { qp::TDirectory(dataPath).ListActive(); });
  PrintRow("mailbox list reload", "10,000 mailboxes", reload, walk, "under 300 ms (peer: store walk)");
  auto queue = Time(runs, [&] { window.bRefreshOutQueueClick(); });
  auto listing = Time(runs, [&] { qp::ListOutgoingQueue(dataPath); });
  PrintRow("outgoing queue reload", "100,000 records", queue, listing, "under 1 s (peer: store walk)");
  auto first = Time(1, [&] { window.LogTimerTimer(); });
  std::vector<double> ticks;
  for (int run = 0; run < runs * 4; ++run) {
    AppendLogLines(log, 100, next);
    auto tick = Time(1, [&] { window.LogTimerTimer(); });
    ticks.push_back(tick.front());
  }
  auto* shown = window.findChild<QListWidget*>("lbSMTP");
  if (!shown || shown->count() != 200 || !shown->item(0)->text().contains(QString::number(next - 1))) {
    std::fprintf(stderr, "the log view did not follow the log\n");
    return 1;
  }
  auto whole = Time(runs, [&] { ReadWholeLog(log); });
  char size[32];
  std::snprintf(size, sizeof size, "%.0f MB + 100 lines", static_cast<double>(fs::file_size(log)) / 1048576.0);
  PrintRow("log view first look", size, first, whole, "(peer: whole file read)");
  PrintRow("log view tick", size, ticks, whole, "under 5 ms (peer: whole file read)");
  window.done(0);
  fs::remove_all(root);
  return 0;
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
  if (argc > 1 && std::strcmp(argv[1], "--pages") == 0) return MeasurePages(argc > 2 ? std::atoi(argv[2]) : 5);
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
  std::printf("targets: under 500 ms and under 100 MB with 10,000 mailboxes\n\n");
  fs::remove_all(root);
  std::fflush(stdout);
  std::string pages = "'" + self.string() + "' --pages " + std::to_string(runs);
  return std::system(pages.c_str()) == 0 ? 0 : 1;
}
