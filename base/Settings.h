// The start-up settings: process-wide values that LoadSettings fills once,
// before any server thread starts, from command-line switches ("-NAME:value",
// any letter case) or else from the registry.  Afterwards only ISP Server On
// changes (the admin command server switches it), so it alone is atomic; the
// others are read without a lock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace qp {

// A text that should have been a decimal integer was not.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// The message shown when "Data Path" is empty.
inline constexpr const char* kReinstallMessage =
    "Please reinstall Quillpost your registry entries\r\nare not set properly.";

// A setting that was read, but probably not as its writer meant: the log
// category it belongs to and the line that says so.
struct SettingNotice {
  std::string logKind;
  std::string text;
};

struct Settings {
  // Integer settings (REG_DWORD values of the same names).
  int SMTPServerOn = 1;
  int POPServerOn = 1;
  int LocalServerOn = 1;
  std::atomic<int> ISPServerOn{1};
  int Sweeper = 1;
  int InFaxServerOn = 0;
  int FaxPort = 0;  // index of the serial port, 0 = none
  int FaxNoRingAnswer = 1;
  int MaxPOPSessions = 5;
  int MaxSMTPSessions = 5;

  // Listener ports (REG_SZ "SMTP Listener Port", "POP Listener Port").
  int SMTPListenerPort = 25;
  int POPListenerPort = 110;

  // String settings.
  std::string NameServerIP;
  std::string LogIP;
  std::string FaxMailServerAddress;
  std::string LocalDomainName;
  std::string LocalTerminalID;
  std::string LocalServerName;
  std::string DataPath;    // ends in "/" when not empty
  std::string SpoolDir;    // DataPath + "SMTPFiles/"; empty without a data path
  std::string AdminLogin;
  std::string AdminPassword;
  std::string DuplicateToAllRec;  // "1" or other

  std::string FileVersion;
  std::vector<std::string> ArgumentWords;
  std::vector<SettingNotice> Notices;

  // Back to the values before loading.
  void reset();
};

// The process-wide loaded settings.
Settings& settings();

// Fills settings() from the captured argument text and the registry.
// Raises EConvertError, naming the setting, when a listener port is not a
// decimal integer from 0 (any free port) to 65535.  An
// empty data path shows kReinstallMessage (standard error on the service
// path) and returns normally.
//
// The server writes a listener port's default back to the registry when
// the value is missing (kServer); a program that only shows the settings,
// like the control panel, takes the default without writing it (kReadOnly),
// so opening and closing it changes no setting.
enum class SettingsLoad { kServer, kReadOnly };
void LoadSettings(SettingsLoad mode = SettingsLoad::kServer);

// Writes each notice of the last LoadSettings to its daily log and to
// standard error.
void ReportSettingNotices();

// The program file's version text (empty when the build gave none).
std::string GetVersionStrings();

// The default "Name Server IP" and "Local Server Name".
inline constexpr const char* kDefaultNameServer = "9.9.9.9";
std::string DefaultLocalServerName();

}  // namespace qp
