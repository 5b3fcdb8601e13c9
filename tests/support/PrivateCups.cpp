// A print system of the test's own (see PrivateCups.h).
#include "tests/support/PrivateCups.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qp::test {

namespace fs = std::filesystem;

namespace {

// This scheduler must be executable before a running instance is started.
constexpr const char* kScheduler = "/usr/sbin/cupsd";
// The PPD of cups-filters' generic PDF printer: the job's PDF goes to the
// device as it is, so its pages and text can be read back.
constexpr const char* kPdfModel = "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// Wraps the text in single quotes so the shell passes a name or reason containing spaces as one
// argument.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Opens a unix stream socket, tries to connect to the path and closes it again. The result is true
// only when something accepts the connection. The struct is zeroed and at most size-1 bytes are
// copied, so sun_path stays terminated.
bool canConnect(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

PrivateCups::PrivateCups(bool running) : socket_(dir_.path() / "cups.sock") {
  // The path must fit in sun_path with its terminating byte. Otherwise neither the scheduler nor
  // canConnect could use it.
  if (socket_.string().size() >= sizeof(sockaddr_un{}.sun_path))
    throw std::runtime_error("the scheduler's socket path is too long: " + socket_.string());
  // hadPrevious_ lets the destructor tell a variable that was unset apart from one set to an empty
  // value.
  if (const char* old = std::getenv("CUPS_SERVER")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  // CUPS_SERVER is already set at this point. With running false, clients therefore get a socket
  // that nobody listens on.
  if (!running) return;
  if (::access(kScheduler, X_OK) != 0)
    throw std::runtime_error(std::string(kScheduler) + " is missing: scripts/setup provides it");
  WriteConfiguration();
  // -f keeps cupsd in the foreground, so the child is the scheduler itself. -c and -s name the two
  // files WriteConfiguration has just written.
  cupsd_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      kScheduler, "-f", "-c", (dir_.path() / "cupsd.conf").string(), "-s",
      (dir_.path() / "cups-files.conf").string()});
  // Returns once the socket accepts connections, or throws after 60 seconds.
  WaitForSocket(std::chrono::seconds(60));
}

PrivateCups::~PrivateCups() {
  if (cupsd_) {
    // cupsd is asked to stop with SIGTERM and given up to 30 seconds. The old CUPS_SERVER is
    // restored only after that.
    cupsd_->signal(SIGTERM);
    // Still running after this: the ChildProcess kills it.
    cupsd_->wait(std::chrono::seconds(30));
    cupsd_.reset();
  }
  if (hadPrevious_) ::setenv("CUPS_SERVER", previous_.c_str(), 1);
  else ::unsetenv("CUPS_SERVER");
}

void PrivateCups::WriteConfiguration() const {
  const fs::path& d = dir_.path();
  // These subfolders are the ones the configuration below names, and they must exist before cupsd
  // starts.
  for (const char* sub : {"spool/tmp", "cache", "state", "log"}) fs::create_directories(d / sub);
  // The scheduler listens only on the private socket. Every location is open without
  // authentication, so lpadmin and lpstat need no credentials.
  writeFile(d / "cupsd.conf",
            "Listen " + socket_.string() + "\n"
            "LogLevel info\n"
            "WebInterface No\n"
            "Browsing No\n"
            "DefaultAuthType None\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n");
  writeFile(d / "cups-files.conf",
            "FileDevice Yes\n"
            "ServerRoot " + d.string() + "\n"
            "RequestRoot " + (d / "spool").string() + "\n"
            "TempDir " + (d / "spool/tmp").string() + "\n"
            "CacheDir " + (d / "cache").string() + "\n"
            "StateDir " + (d / "state").string() + "\n"
            "AccessLog " + (d / "log/access_log").string() + "\n"
            "ErrorLog " + (d / "log/error_log").string() + "\n"
            "PageLog " + (d / "log/page_log").string() + "\n"
            "Printcap " + (d / "printcap").string() + "\n");
}

void PrivateCups::WaitForSocket(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms. It throws as soon as cupsd has exited or the deadline has passed, adding
  // the scheduler's output or error log to the message.
  while (!canConnect(socket_)) {
    if (!cupsd_->running())
      throw std::runtime_error("cupsd ended at once: " + cupsd_->output() + Log());
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("cupsd did not listen on " + socket_.string() + " in time: " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path PrivateCups::Output(const std::string& name) const { return dir_.path() / (name + ".pdf"); }

void PrivateCups::AddPrinter(const std::string& name, bool makeDefault) {
  // -E enables the printer and makes it accept jobs. -v sends each job to Output(name), and -m
  // picks the PDF model.
  CommandResult added = runCommand("lpadmin -p " + quoted(name) + " -E -v " +
                                   quoted("file://" + Output(name).string()) + " -m " + kPdfModel);
  if (added.status != 0) throw std::runtime_error("lpadmin could not add " + name + ": " + added.output);
  if (!makeDefault) return;
  CommandResult chosen = runCommand("lpadmin -d " + quoted(name));
  if (chosen.status != 0) throw std::runtime_error("lpadmin could not make " + name + " the default: " + chosen.output);
}

void PrivateCups::RejectJobs(const std::string& name, const std::string& reason) {
  CommandResult rejected = runCommand("cupsreject -r " + quoted(reason) + " " + quoted(name));
  if (rejected.status != 0) throw std::runtime_error("cupsreject failed for " + name + ": " + rejected.output);
}

std::string PrivateCups::CompletedJobs(const std::string& printer) const {
  // Only the output is returned, and the command's status is ignored.
  return runCommand("lpstat -W completed -o " + quoted(printer)).output;
}

bool PrivateCups::WaitForCompletedJobs(const std::string& printer, int jobs, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string prefix = printer + "-";
  for (;;) {
    int completed = 0;
    std::string lines = CompletedJobs(printer);
    // Counts the lines that start with "printer-". For example, "p-1 x\np-2 x\n" gives 2 for
    // printer "p". The break before the step matters: without it, a last line with no newline
    // would take find's npos + 1 back to 0 and loop forever.
    for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
      if (lines.compare(at, prefix.size(), prefix) == 0) ++completed;
      if (lines.find('\n', at) == std::string::npos) break;
    }
    CommandResult waiting = runCommand("lpstat -W not-completed -o " + quoted(printer));
    // Both conditions must hold: enough completed jobs, and an empty not-completed list from a
    // successful lpstat. A run of lpstat that fails does not count as idle.
    if (completed >= jobs && waiting.status == 0 && waiting.output.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string PrivateCups::Log() const { return readFile(dir_.path() / "log" / "error_log"); }

}  // namespace qp::test
