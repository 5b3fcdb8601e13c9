// WriteLog: daily log files per category in the Windows directory.  The
// category's switch is read from the registry on every call, so the applet
// can turn a log on or off while the server runs.  The line is built first
// and written with one append, under one process-wide lock; any failure
// drops the line and the caller goes on.
#include "base/LogWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/RegistryAccess.h"
#include "platform/MachineRoot.h"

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

std::filesystem::path fileForDay(const std::string& kind, std::chrono::sys_days day) {
  std::chrono::year_month_day ymd(day);
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return platform::windowsDirectory() / (kind + date + ".log");
}

bool loggingOn(const std::string& kind) {
  try {
    return RegReadInteger(kind, kind + " Log to file", 0) == 1;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::filesystem::path LogFilePath(const std::string& kind, std::chrono::system_clock::time_point when) {
  return fileForDay(kind, calendarDay(localTimeOf(when)));
}

void WriteLog(const std::string& kind, const std::string& text) {
  try {
    if (!loggingOn(kind)) return;
    auto now = std::chrono::system_clock::now();
    std::tm local = localTimeOf(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " , " + text + "\r\n";
    auto today = calendarDay(local);

    std::lock_guard<std::mutex> lock(gLogMutex);
    auto old = fileForDay(kind, today - std::chrono::days(5));
    ::unlink(old.c_str());
    auto file = fileForDay(kind, today);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // The line is lost; logging never stops the caller.
  }
}

}  // namespace qp
