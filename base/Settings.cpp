// LoadSettings: the start-up settings from command-line switches or the
// registry.  An integer switch that does not convert gives 0 without asking
// the registry; a string switch wins even when empty.  The listener ports are
// written back with their defaults when empty and must then be decimal
// integers, or start-up ends here, before any server runs.
#include "base/Settings.h"

#include <unistd.h>

#include "base/GeneralRoutines.h"
#include "base/RegistryAccess.h"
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

int loadPort(const char* valueName, const char* def) {
  std::string text;
  RegReadString("Server", valueName, def, text);
  bool unwritable = false;
  if (text.empty()) {
    try {
      RegWriteString("Server", valueName, def);
    } catch (const ERegistryException&) {
      // Without the right to write the registry the default still holds;
      // start-up goes on to the data path check.
      unwritable = true;
    }
  }
  // The value is read again after the write-back.
  if (unwritable) text = def;
  else RegReadString("Server", valueName, def, text);
  int port = 0;
  if (!TryStrToInt(text, port)) throw EConvertError("'" + text + "' is not a valid integer value");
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
}

Settings& settings() { return gSettings; }

std::string GetVersionStrings() { return platform::fileVersionText(); }

std::string DefaultLocalServerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

void LoadSettings() {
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

  s.SMTPListenerPort = loadPort("SMTP Listener Port", "25");
  s.POPListenerPort = loadPort("POP Listener Port", "110");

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
}

}  // namespace qp
