// What the SMTP and POP3 server tests share: a store made by vexo32setup in
// a fresh machine root, the real vexo32 -N serving it on free loopback
// ports, a small line-oriented client for raw protocol exchanges, and
// readers of the store's records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/CBTable.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreTable.h"
#include "tests/store/RecentLog.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

using namespace std::chrono_literals;

// How long a wait for something that comes at once on an idle machine (a
// greeting, a reply, a log line, a process ending) may take before the test
// calls it a hang; a machine with every core busy must never reach it.
inline constexpr std::chrono::milliseconds kHangLimit = 30s;

// A raw TCP client that reads CR LF lines.
class LineClient {
 public:
  explicit LineClient(int port) {
    fd_ = test::connectLoopback(port);
    if (fd_ < 0) throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  ~LineClient() { close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view raw) {
    std::size_t done = 0;
    while (done < raw.size()) {
      ssize_t sent = ::send(fd_, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<std::size_t>(sent);
    }
  }
  void sendLine(std::string_view line) { send(std::string(line) + "\r\n"); }

  // The next line without its CR LF; nothing when none came within limit
  // or the peer closed.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = kHangLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t at = buffer_.find("\r\n");
      if (at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 2);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The code of an SMTP reply, read through its last line ("250-" lines go
  // on, "250 " ends it); empty when no line came.
  std::string readReplyCode(std::chrono::milliseconds limit = kHangLimit) {
    std::string line;
    while (auto next = readLine(limit)) {
      line = *next;
      if (line.size() < 4 || line[3] != '-') break;
    }
    return line.substr(0, 3);
  }

  // Lines up to the "." line of a multi-line reply (dot-stuffing undone).
  std::vector<std::string> readMultiline(std::chrono::milliseconds limit = kHangLimit) {
    std::vector<std::string> lines;
    while (auto line = readLine(limit)) {
      if (*line == ".") return lines;
      lines.push_back(line->rfind("..", 0) == 0 ? line->substr(1) : *line);
    }
    throw std::runtime_error("multi-line reply not ended");
  }

  // True when the peer closes the connection within limit.
  bool closedByPeer(std::chrono::milliseconds limit = kHangLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) buffer_.clear();
    return eof_;
  }

  // True when nothing at all arrives within limit.
  bool silentFor(std::chrono::milliseconds limit) {
    if (!buffer_.empty()) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    return !fill(deadline) && !eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[8192];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// One record of MESSAGES.DBF as text fields.
using Record = std::map<std::string, std::string>;

inline std::vector<Record> readMessages(const std::filesystem::path& data) {
  static const char* textFields[] = {"INOUT", "FLAGS", "TOID", "FRID", "FRNAME", "SUBJECT",
                                     "TYPE", "MESSAGE", "TRACE", "ATTACH", "TOREC"};
  static const char* numberFields[] = {"ID", "STATUS", "TOREL"};
  std::vector<Record> records;
  TCBTable table;
  table.SetDatabase(data.string() + "/");
  table.SetTableName(std::string(kMessagesTable));
  table.SetReadOnly(true);
  table.SetActive(true);
  for (table.First(); !table.Eof(); table.Next()) {
    if (table.IsDeleted()) continue;
    Record record;
    for (const char* name : textFields) record[name] = table.FieldAsString(name);
    for (const char* name : numberFields) record[name] = std::to_string(table.FieldAsInteger(name));
    records.push_back(record);
  }
  return records;
}

// A store with local mailboxes and vexo32 -N serving it.
class MailServer {
 public:
  struct Mailbox {
    std::string address;
    std::string password;
  };

  MailServer(const std::vector<std::string>& domains, const std::vector<Mailbox>& mailboxes)
      : smtpPort_(reserveLoopbackPort()), popPort_(reserveLoopbackPort()), adminPort_(reserveLoopbackPort()) {
    std::string command = programPath("vexo32setup").string() + " --data '" + data().string() +
                          "' --smtp-port " + std::to_string(smtpPort_) + " --pop-port " +
                          std::to_string(popPort_);
    for (const auto& domain : domains) command += " --domain " + domain;
    for (const auto& mailbox : mailboxes)
      command += " --mailbox \"" + mailbox.address + ":" + mailbox.password + "\"";
    CommandResult result = runCommand(command + " 2>&1");
    if (result.status != 0) throw std::runtime_error("vexo32setup failed: " + result.output);
  }
  ~MailServer() { stop(); }

  // An environment variable of the server's process (NAME=value), for the
  // limits that tests shorten; before the start.
  void addEnvironment(const std::string& entry) { environment_.push_back(entry); }

  // Registry values to set before the start.
  void setInteger(const std::string& name, int value) { RegWriteInteger("Server", name, value); }
  void setString(const std::string& name, const std::string& value) {
    RegWriteString("Server", name, value);
  }

  // Starts vexo32 -N, run through the command words of wrapper when given
  // (prlimit ...); waits until it listens on the SMTP, POP3 and admin
  // ports, or only on the admin port when mailPorts is false.
  void start(const std::vector<std::string>& wrapper = {}, bool mailPorts = true) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(programPath("vexo32").string());
    argv.push_back("-N");
    std::vector<std::string> environment = environment_;
    environment.push_back("QUILLPOST_ADMIN_PORT=" + std::to_string(adminPort_));
    server_ = std::make_unique<ChildProcess>(argv, environment);
    bool listening = (!mailPorts || (waitForPort(smtpPort_) && waitForPort(popPort_))) && waitForPort(adminPort_);
    if (!listening) throw std::runtime_error("vexo32 did not listen: " + server_->output());
  }
  // Kills the server at once (as a crash would).
  void kill() {
    if (!server_) return;
    server_->signal(SIGKILL);
    server_->wait(kHangLimit);
    server_.reset();
  }
  void stop() { terminate(); }
  // Stops the server as stop() does; returns its wait status (-1 when it
  // had to be killed, or none ran) and keeps what it wrote in lastOutput().
  int terminate() {
    if (!server_) return -1;
    server_->signal(SIGTERM);
    int status = server_->wait(kHangLimit);
    if (status == -1) server_->signal(SIGKILL);
    lastOutput_ = server_->output();
    server_.reset();
    return status;
  }
  const std::string& lastOutput() const { return lastOutput_; }
  // Whether the server still runs (false once it ended, by itself too).
  bool running() { return server_ && server_->running(); }
  // Whether the running server has a file of its data folder named name
  // (any letter case) open.
  bool holdsOpen(const std::string& name) const {
    if (!server_) return false;
    std::error_code failed;
    const auto folder = "/proc/" + std::to_string(server_->pid()) + "/fd";
    const auto data = std::filesystem::weakly_canonical(data_.path());
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
      const auto target = std::filesystem::read_symlink(entry.path(), failed);
      if (!failed && target.parent_path() == data && strcasecmp(target.filename().c_str(), name.c_str()) == 0)
        return true;
    }
    return false;
  }
  std::string output() const { return server_ ? server_->output() : std::string(); }

  const std::filesystem::path& data() const { return data_.path(); }
  std::string dataPath() const { return data_.path().string() + "/"; }
  int smtpPort() const { return smtpPort_; }
  int popPort() const { return popPort_; }
  int adminPort() const { return adminPort_; }

  // Whether the running server's local delivery thread runs (asked on the
  // admin port).
  bool localDeliveryRunning() const {
    if (!waitForPort(adminPort_, 5s)) return false;
    LineClient admin(adminPort_);
    admin.readLine();
    admin.sendLine("LOCALSRV STATE");
    return admin.readLine().value_or("") == "+OK Running.";
  }

  // One admin command's reply line.
  std::string adminReply(const std::string& command) const {
    LineClient admin(adminPort_);
    admin.readLine();
    admin.sendLine(command);
    return admin.readLine().value_or("(none)");
  }

  std::vector<Record> messages() const { return readMessages(data()); }

  // The number of live records of DIREC.DBF and of domain.dbf.
  std::size_t mailboxCount() const { return liveRecords(kDirecTable); }
  std::size_t domainCount() const { return liveRecords(kDomainTable); }
  std::size_t liveRecords(std::string_view tableName) const {
    TStoreTable table(dataPath(), tableName);
    std::size_t count = 0;
    for (bool on = table.First(); on; on = table.Next()) count += table.IsDeleted() ? 0 : 1;
    return count;
  }

  // An incoming record of mailbox address with its message file, as local
  // delivery would store it; returns its ID.
  int addIncoming(const std::string& address, const std::string& text,
                  const std::string& subject = "test", const std::string& attach = "",
                  bool writeFile = true, const std::string& type = "") {
    int id = NextCounterID(dataPath(), kMessagesCounter);
    TCBTable table;
    table.SetDatabase(dataPath());
    table.SetTableName(std::string(kMessagesTable));
    table.SetActive(true);
    table.Append();
    table.SetFieldInteger("ID", id);
    table.SetFieldString("INOUT", "In");
    table.SetFieldInteger("STATUS", 0);
    table.SetFieldString("TOID", address);
    table.SetFieldString("FRID", "sender@example.org");
    table.SetFieldString("FRNAME", "Sender Name");
    table.SetFieldString("SUBJECT", subject);
    table.SetFieldString("TYPE", type);
    std::size_t split = text.find("\r\n\r\n");
    table.SetFieldString("TRACE", text.substr(0, split + 2));
    table.SetFieldString("MESSAGE", split == std::string::npos ? "" : text.substr(split + 4));
    table.SetFieldString("ATTACH", attach);
    table.Post();
    if (writeFile) writeFile_(MessageFilePath(dataPath(), id), text);
    return id;
  }

  std::filesystem::path messageFile(int id) const { return MessageFilePath(dataPath(), id); }

 private:
  static void writeFile_(const std::filesystem::path& path, const std::string& text) {
    test::writeFile(path, text);
  }

  TempMachineRoot root_;
  TempDir data_;
  int smtpPort_;
  int popPort_;
  int adminPort_;
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::string> environment_;
  std::string lastOutput_;
};

// Waits until pred holds, at most limit.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kHangLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The lines of the recent log of kind whose text is text, and those whose
// text begins with it.
inline std::size_t countLogLines(const std::string& kind, const std::string& text,
                                 bool prefix = false) {
  std::string log = recentLog(kind);
  std::string needle = " , " + text + (prefix ? "" : "\r\n");
  std::size_t count = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

// Turns on the daily log of kind (before the server starts).
inline void enableLog(const std::string& kind) { RegWriteInteger(kind, kind + " Log to file", 1); }

}  // namespace qp::test
