// History file stamps and appends (see HistoryFile.h).
#include "comm/core/HistoryFile.h"

#include <QDateTime>
#include <QLocale>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/LogWriter.h"
#include "platform/MachineRoot.h"

namespace qp::comm {

namespace {

std::string shortDate(const QDate& date) {
  return QLocale::system().toString(date, QLocale::ShortFormat).toStdString();
}

std::string longTime(const QTime& time) { return time.toString("hh:mm:ss").toStdString(); }

}  // namespace

std::string ShortDateText() { return shortDate(QDate::currentDate()); }

std::string LongTimeText() { return longTime(QTime::currentTime()); }

std::string DateTimeText() {
  // One reading of the clock, so that an entry made at midnight does not
  // pair one day's date with the next day's time.
  QDateTime now = QDateTime::currentDateTime();
  return shortDate(now.date()) + " " + longTime(now.time());
}

std::filesystem::path HistoryFilePath(const std::string& name) {
  std::filesystem::path path(name);
  if (path.is_relative()) path = platform::windowsDirectory() / path;
  return path;
}

bool AppendToHistory(const std::string& name, const std::string& text) {
  std::filesystem::path path = HistoryFilePath(name);
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (out) out << text << std::flush;
  if (out) return true;
  int cause = errno;
  WriteLog(kLogFAX, "Cannot write the history file " + path.string() + ": " +
                        (cause != 0 ? std::strerror(cause) : "write failed"));
  return false;
}

}  // namespace qp::comm
