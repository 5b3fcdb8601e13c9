// The Internet of the outbound delivery and poller tests, all on loopback:
// names of their own (a private mount namespace whose /etc/hosts and
// /etc/resolv.conf are files of the test, bind-mounted over the machine's
// own, which stay untouched), dnsmasq answering MX queries on port 53 of an
// address of its own, recording mail exchangers (aiosmtpd) and Postfix's
// smtp-sink on port 25 of further addresses, and Dovecot as the provider's
// POP3 server.  Every peer is a child process stopped by its process id.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <type_traits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "inet/MXResolver.h"
#include "store/StoreColumns.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "tests/inet/InetPeers.h"
#include "tests/support/TestEnv.h"

namespace qp::test {

namespace fs = std::filesystem;

// Sets a column of the mailbox record of address in the store at dataPath.
template <typename Value>
void SetMailboxField(const std::string& dataPath, const std::string& address, std::string_view field,
                     const Value& value) {
  TStoreTable direc(dataPath, kDirecTable);
  direc.Query(StoreRecipientQuery(address));
  if (!direc.First()) throw std::runtime_error("no mailbox " + address);
  direc.LockCurrent();
  if constexpr (std::is_integral_v<Value>)
    direc.SetInteger(field, value);
  else
    direc.SetText(field, value);
  direc.FlushAndUnlock();
}

// Today's ISP log on standard error, for a test that failed.
inline void PrintIspLog() {
  const fs::path log = LogFilePath(kLogISP, std::chrono::system_clock::now());
  if (fs::exists(log)) std::cerr << "ISP log:\n" << readFile(log);
}

// Names resolved by this process (and its children) from a hosts file of
// the test.  The first call moves the process into a mount namespace of its
// own; later calls rewrite the same file (the mount shows its new text).
class PrivateNames {
 public:
  static PrivateNames& instance() {
    static PrivateNames names;
    return names;
  }
  // Maps each name to its address; nameServer goes into resolv.conf so
  // that no other name is asked of a server beyond loopback.
  void set(const std::map<std::string, std::string>& names, const std::string& nameServer) {
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& [name, address] : names) hosts += address + " " + name + "\n";
    rewrite(hostsFile_, hosts);
    rewrite(resolvFile_, "nameserver " + nameServer + "\noptions timeout:1 attempts:1\n");
  }

 private:
  PrivateNames() {
    if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      throw std::runtime_error("making / private failed");
    hostsFile_ = dir_.path() / "hosts";
    resolvFile_ = dir_.path() / "resolv.conf";
    writeFile(hostsFile_, "127.0.0.1 localhost\n");
    writeFile(resolvFile_, "nameserver 127.0.0.1\n");
    bind(hostsFile_, "/etc/hosts");
    bind(resolvFile_, "/etc/resolv.conf");
  }
  static void bind(const fs::path& file, const char* target) {
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error(std::string("bind mount over ") + target + " failed");
  }
  // In place, so that the bind mount keeps showing the file.
  static void rewrite(const fs::path& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "r+");
    if (f == nullptr) throw std::runtime_error("cannot open " + file.string());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    if (::ftruncate(::fileno(f), static_cast<off_t>(text.size())) != 0) {
      std::fclose(f);
      throw std::runtime_error("cannot truncate " + file.string());
    }
    std::fclose(f);
  }
  TempDir dir_;
  fs::path hostsFile_;
  fs::path resolvFile_;
};

// dnsmasq answering for the zone "test" on port 53 of address.
inline std::unique_ptr<ChildProcess> StartDnsmasq(const std::string& address,
                                                  const std::vector<std::string>& records) {
  std::vector<std::string> argv{"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                "--no-hosts", "--port=53", "--listen-address=" + address, "--bind-interfaces",
                                "--pid-file", "--user=root", "--local=/test/"};
  argv.insert(argv.end(), records.begin(), records.end());
  auto child = std::make_unique<ChildProcess>(argv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      std::vector<TMXRec> list;
      GetMXRecords("probe.test", list, address, 1);
      return child;
    } catch (const dns::ESocketError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not answering yet
    } catch (const std::exception&) {
      return child;  // an answer, if not a happy one
    }
  }
  throw std::runtime_error("dnsmasq did not answer: " + child->output());
}

// Waits until something accepts connections on address:port.
inline bool waitForAddress(const std::string& address, int port,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A recording mail exchanger on port 25 of address (tests/server/peers/mxserver.py).
inline std::unique_ptr<ChildProcess> StartMxServer(const std::string& address, const fs::path& outdir,
                                                   const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (sourceDir() / "tests" / "server" / "peers" / "mxserver.py").string(), address,
                                "25", outdir.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  auto child = std::make_unique<ChildProcess>(argv);
  if (!waitForOutput(*child, "ready")) throw std::runtime_error("mx peer did not start: " + child->output());
  return child;
}

// smtp-sink on port 25 of address, with its options (for example {"-f",
// "."} to refuse every message at its end); it dumps what it receives into
// dumpDir when one is given (the folder must be reachable for "nobody").
inline std::unique_ptr<ChildProcess> StartSmtpSink(const fs::path& tools, const std::string& address,
                                                   const fs::path& dumpDir,
                                                   const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{(tools / "smtp-sink").string(), "-u", "nobody"};
  if (!dumpDir.empty()) {
    fs::create_directories(dumpDir);
    fs::permissions(dumpDir, fs::perms::all);
    argv.insert(argv.end(), {"-d", (dumpDir / "dump").string()});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {address + ":25", "100"});
  auto child = std::make_unique<ChildProcess>(
      argv, std::vector<std::string>{"LD_LIBRARY_PATH=" + (tools.parent_path() / "lib" / "postfix").string()});
  if (!waitForAddress(address, 25)) throw std::runtime_error("smtp-sink did not listen: " + child->output());
  return child;
}

// A scripted POP3 provider on 127.0.0.1:port serving the files of
// maildrop (tests/server/peers/popserver.py); its command lines go to
// session.log beside maildrop.
inline std::unique_ptr<ChildProcess> StartScriptedProvider(int port, const fs::path& maildrop,
                                                           const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (sourceDir() / "tests" / "server" / "peers" / "popserver.py").string(), "127.0.0.1",
                                std::to_string(port), maildrop.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  auto child = std::make_unique<ChildProcess>(argv);
  if (!waitForOutput(*child, "ready")) throw std::runtime_error("pop peer did not start: " + child->output());
  return child;
}

// Messages an mx peer stored: msg-N.eml in order.
inline std::vector<std::string> ReceivedMessages(const fs::path& outdir) {
  std::vector<std::string> messages;
  for (int n = 0; fs::exists(outdir / ("msg-" + std::to_string(n) + ".eml")); ++n)
    messages.push_back(readFile(outdir / ("msg-" + std::to_string(n) + ".eml")));
  return messages;
}

// Dovecot's POP3 server as the provider: run as "nobody" on 127.0.0.1:port
// with a Maildir per user under dir/home/USER/Maildir and the passwords of
// users.  Drop messages in with DropMessage before or while it runs.
class Dovecot {
 public:
  Dovecot(const fs::path& dir, const std::map<std::string, std::string>& users)
      : dir_(dir), port_(reserveLoopbackPort()) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    struct group* group = ::getgrgid(nobody->pw_gid);
    const std::string groupName = group ? group->gr_name : "nogroup";
    const std::string d = dir.string();
    std::string passwords;
    for (const auto& [user, password] : users) {
      passwords += user + ":{PLAIN}" + password + "::::::\n";
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / "home" / user / "Maildir" / sub);
    }
    for (const char* sub : {"run", "state"}) fs::create_directories(dir / sub);
    writeFile(dir / "users", passwords);
    writeFile(dir / "dovecot.conf",
              "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                  "/state\ninstance_name = qptest" + std::to_string(port_) + "\nlog_path = " + d +
                  "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain\n"
                  "mail_location = maildir:" + d + "/home/%u/Maildir\n"
                  "default_internal_user = nobody\ndefault_internal_group = " + groupName +
                  "\ndefault_login_user = nobody\nfirst_valid_uid = 1\n"
                  "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                  std::to_string(port_) + "\n  }\n  chroot =\n}\nservice anvil {\n  chroot =\n}\n"
                  "passdb {\n  driver = passwd-file\n  args = " + d + "/users\n}\n"
                  "userdb {\n  driver = static\n  args = uid=nobody gid=" + groupName + " home=" + d +
                  "/home/%u\n}\n");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    ownAll();
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=nobody", "--regid=" + groupName, "--clear-groups", "/usr/sbin/dovecot", "-F",
        "-c", d + "/dovecot.conf"});
    if (!waitForPort(port_)) throw std::runtime_error("dovecot did not listen: " + server_->output());
  }
  int port() const { return port_; }
  // Puts a message (LF or CR LF line ends) into user's Maildir.
  void DropMessage(const std::string& user, const std::string& text) {
    const int n = ++dropped_;
    const fs::path file = dir_ / "home" / user / "Maildir" / "new" /
                          (std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P1.test");
    writeFile(file, text);
    ::chown(file.c_str(), uid_, gid_);
  }
  // Whether user's Maildir comes to hold expected messages, for a poll
  // that runs in a server of its own.  The bound only stops a hang; a
  // loaded machine may take its time.
  bool Settles(const std::string& user, int expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Waiting(user) != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Messages waiting in user's Maildir.
  int Waiting(const std::string& user) const {
    int count = 0;
    for (const char* sub : {"cur", "new"})
      for (const auto& entry : fs::directory_iterator(dir_ / "home" / user / "Maildir" / sub)) {
        (void)entry;
        ++count;
      }
    return count;
  }

 private:
  void ownAll() {
    ::chown(dir_.c_str(), uid_, gid_);
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) ::chown(entry.path().c_str(), uid_, gid_);
  }
  fs::path dir_;
  int port_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int dropped_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace qp::test
