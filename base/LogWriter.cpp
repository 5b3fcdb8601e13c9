// WriteLog: daily log files per category in the Windows directory.  The
// category's switch follows the registry, so the applet can turn a log on
// or off while the server runs; it is read again only when the registry
// file has changed (a stat per line instead of a parse of the registry).
// The file of five days earlier is deleted at the first line of each day,
// not at every line; the folders are created only when the log file cannot
// be opened.  Each category's file of the day stays open between lines: a
// file deleted, renamed or replaced meanwhile is opened anew, so a line
// always lands in the file the name gives.  The registry's folder and the
// logs' folder are watched: while nothing happens in them a line costs two
// reads that find no change and one append; a change brings back the stat
// of the registry file or of the log file's name.  The line is built first
// and written with one append, under one process-wide lock; any failure
// drops the line and the caller goes on.  The text's control characters
// other than TAB are written as \xhh (two lower-case hex digits), so a
// line always ends at its own CR LF and holds no byte a reader trips on.
#include "base/LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/ErrorLog.h"
#include "base/FolderWatch.h"
#include "base/RegistryAccess.h"
#include "platform/AsciiText.h"
#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"
#include "platform/Registry.h"
#include "platform/UniqueFd.h"

namespace qp {

namespace {

std::mutex gLogMutex;

std::tm localTimeOf(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

std::chrono::sys_days calendarDay(const std::tm& local) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                                 day(static_cast<unsigned>(local.tm_mday))});
}

std::filesystem::path fileForDay(const std::filesystem::path& folder, const std::string& kind,
                                 std::chrono::sys_days day) {
  std::chrono::year_month_day ymd(day);
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return folder / (kind + date + ".log");
}

// What identifies one state of the registry file.
struct FileStamp {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& path) {
  FileStamp stamp;
  stamp.path = path;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return stamp;
}

// A category's log file as it was opened: its day, the name and the file
// it named.
struct OpenLog {
  std::chrono::sys_days day{};
  std::filesystem::path path;
  platform::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  bool verify = false;  // names changed in the folder since it was last checked
};

// The machine root the paths below were made for, the switches read since
// the registry file last changed, the day of each log file whose
// five-day-old file was last deleted, and each category's open log file.
// Guarded by gLogMutex.
struct LogState {
  std::string root;
  std::filesystem::path registryFile;
  std::filesystem::path windowsDir;
  // The registry's folder (contents too) and the Windows directory (names).
  std::unique_ptr<TFolderWatch> watch;
  FileStamp registry;
  std::map<std::string, bool> switches;
  std::map<std::filesystem::path, std::chrono::sys_days> pruned;
  std::map<std::string, OpenLog> open;
  // The second of the last line, its local day and its time stamp text:
  // lines of one second share them.
  std::time_t stampSecond = -1;
  std::chrono::sys_days stampDay{};
  std::string stampText;
};

// The line's time stamp and its local day, made once a second.
void stampLine(LogState& state, std::chrono::system_clock::time_point now) {
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second == state.stampSecond) return;
  std::tm local = localTimeOf(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  state.stampSecond = second;
  state.stampDay = calendarDay(local);
  state.stampText = stamp;
}

// The folders of LogState::watch.
constexpr std::size_t kRegistryFolder = 0;
constexpr std::size_t kWindowsFolder = 1;

LogState& logState() {
  static LogState state;
  return state;
}

// Makes the paths anew when the machine root moved (the files of the old
// root are let go).
void followRoot() {
  LogState& state = logState();
  const char* root = platform::machineRootText();
  if (state.root == root && !state.registryFile.empty()) return;
  state.root = root;
  state.registryFile = platform::hiveFilePath(platform::Hive::LocalMachine);
  state.windowsDir = platform::windowsDirectoryPath();
  state.watch = std::make_unique<TFolderWatch>(std::vector<TFolderWatch::Folder>{
      {state.registryFile.parent_path(), true}, {state.windowsDir, false}});
  state.open.clear();
}

// Marks the open log files to be checked by name when names changed in
// their folder.
void noteLogNameChanges() {
  LogState& state = logState();
  if (!state.watch->Take(kWindowsFolder)) return;
  for (auto& entry : state.open) entry.second.verify = true;
}

bool loggingOn(const std::string& kind) {
  LogState& state = logState();
  if (state.watch->Take(kRegistryFolder)) {
    FileStamp now = stampOf(state.registryFile);
    if (!(now == state.registry)) {
      state.switches.clear();
      state.registry = now;
    }
  }
  auto known = state.switches.find(kind);
  if (known != state.switches.end()) return known->second;
  bool on = false;
  try {
    on = RegReadInteger(kind, kind + " Log to file", 0) == 1;
  } catch (...) {
    on = false;  // an unreadable registry writes no log
    platform::OutputDebugString(("Log switch of " + kind + " unreadable: " + CaughtErrorText() + "\r\n").c_str());
  }
  state.switches[kind] = on;
  return on;
}

// Deletes the file of five days before today at the first line of the day.
void pruneOnce(const std::filesystem::path& file, const std::string& kind, std::chrono::sys_days today) {
  auto& last = logState().pruned[file];
  if (last == today) return;
  last = today;
  ::unlink(fileForDay(file.parent_path(), kind, today - std::chrono::days(5)).c_str());
}

// True while the name still gives the file that log holds open.
bool stillNamed(const OpenLog& log) {
  if (!log.fd.valid()) return false;
  struct stat info {};
  return ::stat(log.path.c_str(), &info) == 0 && info.st_dev == log.device && info.st_ino == log.inode;
}

// Opens file for appending (its folder made when missing); -1 on failure.
int openForAppend(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    platform::windowsDirectory();  // the folder is made on the first line
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  return fd;
}

// The descriptor of kind's log file of today, opened anew on a new day or
// when the name no longer gives the file held; -1 when it cannot be
// opened.  The file of five days earlier goes at the first line of a day.
int logFileFor(const std::string& kind, std::chrono::sys_days today) {
  OpenLog& log = logState().open[kind];
  if (log.day == today && !log.path.empty()) {
    if (log.fd.valid() && !log.verify) return log.fd.get();
    log.verify = false;
    if (stillNamed(log)) return log.fd.get();
  } else {
    log.day = today;
    log.path = fileForDay(logState().windowsDir, kind, today);
    pruneOnce(log.path, kind, today);
  }
  log.fd.reset(openForAppend(log.path));
  struct stat info {};
  if (!log.fd.valid() || ::fstat(log.fd.get(), &info) != 0) {
    log.fd.reset();
    return -1;
  }
  log.device = info.st_dev;
  log.inode = info.st_ino;
  return log.fd.get();
}

// Appends text with its control characters other than TAB as \xhh.
void appendLineText(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t' || !IsAsciiControl(text[i])) continue;
    const auto byte = static_cast<unsigned char>(text[i]);
    line.append(text.substr(plain, i - plain)).append("\\x");
    line.push_back(kHex[byte >> 4]);
    line.push_back(kHex[byte & 0x0F]);
    plain = i + 1;
  }
  line.append(text.substr(plain));
}

}  // namespace

std::filesystem::path LogFilePath(const std::string& kind, std::chrono::system_clock::time_point when) {
  // A path only: a reader of the logs makes no folder.
  return fileForDay(platform::windowsDirectoryPath(), kind, calendarDay(localTimeOf(when)));
}

void WriteLog(const std::string& kind, const std::string& text) {
  try {
    std::lock_guard<std::mutex> lock(gLogMutex);
    followRoot();
    logState().watch->Look();
    if (!loggingOn(kind)) return;
    noteLogNameChanges();
    LogState& state = logState();
    stampLine(state, std::chrono::system_clock::now());
    std::string line;
    line.reserve(state.stampText.size() + text.size() + 5);
    line.append(state.stampText).append(" , ");
    appendLineText(line, text);
    line.append("\r\n");
    const auto today = state.stampDay;

    const int fd = logFileFor(kind, today);
    if (fd < 0) return;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // The line is lost; logging never stops the caller, and the cause goes
    // to the debugger channel, the one place left to tell it.
    platform::OutputDebugString(("Log line of " + kind + " lost: " + CaughtErrorText() + "\r\n").c_str());
  }
}

}  // namespace qp
