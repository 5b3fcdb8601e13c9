// vexo32, the Quillpost server.  It runs either as the service "Quillpost
// Server" of the service manager or as the tray program:
//
//   vexo32 -I        installs the service (automatic start, this program)
//   vexo32 -D        deletes it
//   vexo32 -L ...    traces the service framework to svc.log in the root
//   vexo32 -N        runs the service body in the foreground, without the
//                    manager (SIGTERM or SIGINT stop it)
//   vexo32           the manager starting the service: the service body;
//                    otherwise the tray program, unless the service runs.
//
// The service switches match in any letter case.  On the service path no
// message ever waits for a button: messages go to standard error.  Only one
// server runs on a machine root (see ServerLock.h): a second one says so
// and does not start.
#include <sys/stat.h>

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/GeneralRoutines.h"
#include "base/Settings.h"
#include "base/SingleInstance.h"
#include "platform/AsciiText.h"
#include "platform/MessageBox.h"
#include "platform/ServiceManager.h"
#include "platform/gui/ToolkitEnvironment.h"
#include "server/app/ProgramServers.h"
#include "server/host/NTService.h"
#include "server/host/HostShutdown.h"
#include "server/host/ServerControl.h"
#include "server/host/ServerLock.h"
#include "server/tray/TrayHost.h"

namespace qp {
namespace {

constexpr const char* kServiceName = "Quillpost Server";

// The service body: the servers run from start until the service is told
// to stop.  The service path never sets StopAll.
class TNTTestService : public TNTService {
 public:
  using TNTService::TNTService;

 protected:
  int Execute() override {
    TServerLock lock;
    LoadSettings();
    ReportSettingNotices();
    StartServers();
    while (WaitRunning(2000)) {
    }
    ShutDownServers(StopOrder::Service);
    return 0;
  }
};

// True for the service path; sets existsElsewhere when the service exists
// in a state other than stopped or start-pending.
bool ShouldRunAsService(const std::vector<std::string>& params, bool& existsElsewhere) {
  for (const auto& param : params) {
    std::string word = AsciiUpper(param);
    if (word == "-I" || word == "-D" || word == "-L" || word == "-N") return true;
  }
  platform::ServiceStatus status;
  if (platform::QueryServiceStatus(kServiceName, status) != 0) return false;
  if (status.currentState == platform::SERVICE_STOPPED) return false;
  if (status.currentState == platform::SERVICE_START_PENDING) return true;
  existsElsewhere = true;
  return false;
}

// A service has no desktop, but the fax printer draws its pages with the
// desktop toolkit, which needs its application object: the service makes
// one without a display (the switch is Qt's own; nothing else learns it).
class ServiceGuiApplication {
 public:
  explicit ServiceGuiApplication(const char* program) : program_(program) {
    platform::prepareToolkitEnvironment();
    app_ = std::make_unique<QGuiApplication>(argc_, argv_.data());
  }
  ServiceGuiApplication(const ServiceGuiApplication&) = delete;
  ServiceGuiApplication& operator=(const ServiceGuiApplication&) = delete;

 private:
  std::string program_;
  std::string platformSwitch_ = "-platform";
  std::string platform_ = "offscreen";
  std::vector<char*> argv_{program_.data(), platformSwitch_.data(), platform_.data(), nullptr};
  int argc_ = 3;
  std::unique_ptr<QGuiApplication> app_;
};

int RunService(const std::vector<std::string>& params, const char* program) {
  platform::setNoUiMode(true);
  ServiceGuiApplication gui(program);
  try {
    TNTTestService service(kServiceName, kServiceName);
    return service.Run(params);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int ProgramMain(int argc, char** argv) {
  // The store holds mail and clear-text passwords: whatever the program
  // creates (tables, spool and attachment files, logs, their folders) is
  // the owner's alone.
  ::umask(077);
  CaptureArgumentText(argc, argv);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const char* program = argc > 0 ? argv[0] : "vexo32";
  InitInstanceGuard(program);
  InstallProgramServers();

  std::vector<std::string> params(argv + 1, argv + argc);
  bool existsElsewhere = false;
  if (ShouldRunAsService(params, existsElsewhere)) return RunService(params, program);
  if (existsElsewhere) return 0;
  if (!IsFirstInstance()) {
    ActivatePrevInstance();
    return 0;
  }
  TrayDesktop desktop;
  std::unique_ptr<TServerLock> lock;
  try {
    lock = std::make_unique<TServerLock>();
    SetApplicationTitle("Tarvel Quillpost");
    LoadSettings();
    ReportSettingNotices();
    StartServers();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return RunTrayHost();
}

}  // namespace
}  // namespace qp

int main(int argc, char** argv) { return qp::ProgramMain(argc, argv); }
