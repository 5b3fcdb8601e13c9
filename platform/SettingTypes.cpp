// The table of setting names and the type both programs read them with.
#include "platform/SettingTypes.h"

#include <array>

#include "platform/AsciiText.h"
#include "platform/Registry.h"

namespace qp::platform {
namespace {

// Names read as REG_DWORD. Lookup upper-cases each entry before comparing, so only the letters
// matter here, not their case; order is irrelevant because the search is linear.
constexpr std::array kIntegerSettings = {
    "SMTP Server On", "POP Server On", "Local Server On", "ISP Server On", "Sweeper",
    "In Fax Server On", "Fax Port", "Fax No Ring Answer", "Max POP Sessions", "Max SMTP Sessions",
    "Su", "M", "Tu", "W", "Th", "F", "Sa", "SeCxFreqHour", "SeCxFreqMin", "SeCxFreqSec",
    "seStartTimeHour", "seStartTimeMin", "seStartTimeSec", "seEndTimeHour", "seEndTimeMin",
    "seEndTimeSec", "Start Delay", "Active", "ISP POP PORT", "ISP POP TIMEOUT", "MAX ISP MSG SIZE",
    "Delete mail after read", "ISP Direct MX", "ISP SMTP TIMEOUT", "Login Auto Create",
    "Route to Port", "Route to timeout", "ISP Log to file", "SMTP Log to file", "POP Log to file",
    "FAX Log to file", "Fax Auto Print", "Fax Play Sound", "Dispatch aliases", "Local Panel Up",
    "Fax Blind Dial", "Fax Blind Dial On", "Fax Redial Per Session", "Fax Retry Sessions",
};

// Names read as REG_SZ. A name placed in both tables would read as REG_DWORD, because
// settingReadType checks the integer table first.
constexpr std::array kStringSettings = {
    "Name Server IP", "Log IP", "Fax Mail Server Address", "Local Domain Name",
    "Local Terminal ID", "SMTP Listener Port", "POP Listener Port", "Local Server Name",
    "Data Path", "Admin Login", "Admin Password", "DuplicateToAllRec", "Entry", "RASUser",
    "Password", "RASDomain", "POP Host", "POP Host 2", "SMTP Host",
    "Retrieve Mail for New Mailbox", "Route to other SMTP Server",
    "SMTP Server to route mail to", "Only Domain to route mail to",
    "Remote SMTP No Qualified Domain", "Fax Modem Type", "Incoming Fax Email", "Fax Sound File",
    "Log to windows ISP", "Log to windows SMTP", "Log to windows POP", "Show Settings",
    "Install exe Path", "Fax Station ID", "Fax Dial Prefix", "Fax Modem Init", "Fax Modem Config",
};

// Walks the table and upper-cases each entry on every call; upperName must already be upper case,
// or a mixed-case name never matches.
template <typename Names>
bool listed(const Names& names, const std::string& upperName) {
  for (const char* name : names)
    if (AsciiUpper(name) == upperName) return true;
  return false;
}

}  // namespace

// Example: "HKLM\Software\Tarvel\QEL\" upper-cases to "HKLM\SOFTWARE\TARVEL\QEL\", loses "HKLM\"
// and then its trailing backslash, and equals the key. Either hive prefix is stripped at most
// once; repeated leading or trailing backslashes are all dropped.
bool isSettingsKeyPath(const std::string& path) {
  std::string upper = AsciiUpper(path);
  for (const char* hive : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"})
    if (upper.starts_with(hive)) upper.erase(0, std::string(hive).size());
  while (!upper.empty() && upper.front() == '\\') upper.erase(0, 1);
  while (!upper.empty() && upper.back() == '\\') upper.pop_back();
  return upper == "SOFTWARE\\TARVEL\\QEL";
}

// Upper-cases the name once so both table searches compare on equal terms; "sweeper" gives
// REG_DWORD, an unknown name REG_NONE.
std::uint32_t settingReadType(const std::string& name) {
  std::string upper = AsciiUpper(name);
  if (listed(kIntegerSettings, upper)) return REG_DWORD;
  if (listed(kStringSettings, upper)) return REG_SZ;
  return REG_NONE;
}

}  // namespace qp::platform
