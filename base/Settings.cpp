// LoadSettings: the start-up settings from command-line switches or the
// registry.  An integer switch that does not convert gives 0 without asking
// the registry; a string switch wins even when empty.  The listener ports are
// written back with their defaults when empty and must then be decimal
// integers from 0 to 65535, or start-up ends here, before any server runs.
// What the administrator probably did not mean (a port stored with another
// type, a data folder that is not there) is kept as a notice for the server
// to log and print; the applet loads the same settings and says nothing.
#include "base/Settings.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/ErrorLog.h"
#include "base/GeneralRoutines.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "platform/Registry.h"
#include "platform/MessageBox.h"
#include "platform/VersionInfo.h"

namespace qp {

namespace {

Settings gSettings;

int loadInteger(const std::vector<std::string>& words, const char* switchName, const char* valueName,
                int def) {
  int value = 0;
  if (GetIntegerSwitch(words, '-', switchName, value) >= 0) return value;
  return RegReadInteger("Server", valueName, def);
}

std::string loadString(const std::vector<std::string>& words, const char* switchName,
                       const char* valueName, const std::string& def) {
  std::string value;
  if (GetStringSwitch(words, '-', switchName, value) >= 0) return value;
  std::string result;
  RegReadString("Server", valueName, def, result);
  return result;
}

// The type a value is stored with, as qpreg names it; "" when it is
// missing or cannot be read.
std::string storedTypeName(const char* valueName) {
  platform::RegKey key;
  if (platform::RegKey::open(platform::Hive::LocalMachine, kSettingsKey, platform::KEY_READ, key) !=
      platform::ERROR_SUCCESS)
    return "";
  platform::RegValue value;
  if (key.queryValue(valueName, value) != platform::ERROR_SUCCESS) return "";
  switch (value.type) {
    case platform::REG_SZ: return "";
    case platform::REG_EXPAND_SZ: return "";
    case platform::REG_DWORD: return "REG_DWORD " + std::to_string(value.number);
    default: return "type " + std::to_string(value.type);
  }
}

int loadPort(const char* valueName, const char* def, const char* logKind,
             std::vector<SettingNotice>& notices, SettingsLoad mode) {
  std::string text;
  RegReadString("Server", valueName, def, text);
  if (text.empty()) {
    // A missing value takes the default, which the server writes back.
    bool written = false;
    if (mode == SettingsLoad::kServer) {
      try {
        RegWriteString("Server", valueName, def);
        written = true;
      } catch (const ERegistryException&) {
        // Without the right to write the registry the default still holds;
        // start-up goes on to the data path check.
      }
    }
    // The value is read again after the write-back.
    if (written) RegReadString("Server", valueName, def, text);
    else text = def;
  }
  const std::string name = std::string("\"") + valueName + "\"";
  int port = 0;
  if (!TryStrToInt(text, port))
    throw EConvertError(name + ": '" + text + "' is not a valid integer value");
  // 0 asks the system for any free port; anything else must be a port.
  if (port < 0 || port > 65535)
    throw EConvertError(name + ": '" + text + "' is not a port number (1-65535)");
  std::string wrongType = storedTypeName(valueName);
  if (!wrongType.empty())
    notices.push_back({logKind, name + " is stored as " + wrongType +
                                    ", but the server reads it as a REG_SZ text: it listens on port " +
                                    std::to_string(port) + " instead"});
  return port;
}

}  // namespace

void Settings::reset() {
  SMTPServerOn = 1;
  POPServerOn = 1;
  LocalServerOn = 1;
  ISPServerOn = 1;
  Sweeper = 1;
  InFaxServerOn = 0;
  FaxPort = 0;
  FaxNoRingAnswer = 1;
  MaxPOPSessions = 5;
  MaxSMTPSessions = 5;
  SMTPListenerPort = 25;
  POPListenerPort = 110;
  NameServerIP.clear();
  LogIP.clear();
  FaxMailServerAddress.clear();
  LocalDomainName.clear();
  LocalTerminalID.clear();
  LocalServerName.clear();
  DataPath.clear();
  SpoolDir.clear();
  AdminLogin.clear();
  AdminPassword.clear();
  DuplicateToAllRec.clear();
  FileVersion.clear();
  ArgumentWords.clear();
  Notices.clear();
}

Settings& settings() { return gSettings; }

std::string GetVersionStrings() { return platform::fileVersionText(); }

std::string DefaultLocalServerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

void LoadSettings(SettingsLoad mode) {
  Settings& s = gSettings;
  s.reset();
  s.FileVersion = GetVersionStrings();
  SplitWords(ArgumentText(), s.ArgumentWords);
  const auto& w = s.ArgumentWords;

  s.SMTPServerOn = loadInteger(w, "SMTP", "SMTP Server On", 1);
  s.InFaxServerOn = loadInteger(w, "INFAX", "In Fax Server On", 0);
  s.FaxPort = loadInteger(w, "FAXPORT", "Fax Port", 0);
  s.FaxNoRingAnswer = loadInteger(w, "FAXNORINGANSWER", "Fax No Ring Answer", 1);
  s.POPServerOn = loadInteger(w, "POP", "POP Server On", 1);
  s.LocalServerOn = loadInteger(w, "LOCAL", "Local Server On", 1);
  s.ISPServerOn = loadInteger(w, "ISP", "ISP Server On", 1);
  s.Sweeper = loadInteger(w, "SWEEPER", "Sweeper", 1);
  s.MaxPOPSessions = loadInteger(w, "MAXPOPSESSIONS", "Max POP Sessions", 5);
  s.MaxSMTPSessions = loadInteger(w, "MAXSMTPSESSIONS", "Max SMTP Sessions", 5);

  s.NameServerIP = loadString(w, "DNS", "Name Server IP", kDefaultNameServer);
  s.LogIP = loadString(w, "LOGIP", "Log IP", "127.0.0.1");
  s.FaxMailServerAddress = loadString(w, "FaxMailServerAddress", "Fax Mail Server Address", "127.0.0.1");
  s.LocalDomainName = loadString(w, "LOCALDOMAINNAME", "Local Domain Name", "");
  s.LocalTerminalID = loadString(w, "LOCALTERMINALID", "Local Terminal ID", "");

  s.SMTPListenerPort = loadPort("SMTP Listener Port", "25", kLogSMTP, s.Notices, mode);
  s.POPListenerPort = loadPort("POP Listener Port", "110", kLogPOP, s.Notices, mode);

  s.LocalServerName = loadString(w, "LOCALNAME", "Local Server Name", DefaultLocalServerName());
  s.DataPath = loadString(w, "DATA", "Data Path", "");

  if (s.DataPath.empty()) {
    platform::messageBox(kReinstallMessage, "Error", platform::MB_ABORT | platform::MB_ICONERROR);
    return;
  }
  if (s.DataPath.back() != '/') s.DataPath += '/';
  s.SpoolDir = s.DataPath + "SMTPFiles/";
  RegReadString("SERVER", "Admin Login", "dmrgvvr", s.AdminLogin);
  RegReadString("SERVER", "Admin Password", "fernvault", s.AdminPassword);
  RegReadString("SERVER", "DuplicateToAllRec", "0", s.DuplicateToAllRec);
  std::error_code error;
  if (!std::filesystem::is_directory(s.DataPath, error))
    s.Notices.push_back({kLogISP, "The data folder " + s.DataPath +
                                      " (\"Data Path\") does not exist: the server has no message store"});
}

void ReportSettingNotices() {
  for (const SettingNotice& notice : gSettings.Notices) NotifyOperator(notice.logKind, notice.text);
}

}  // namespace qp
