// Registry access under the settings key and LoadSettings: switches over
// registry values, listener port write-back, the data path and the
// insufficient-rights path.
#include "base/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/GeneralRoutines.h"
#include "base/RegistryAccess.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "tests/support/TestEnv.h"

using namespace qp;
namespace pf = qp::platform;
namespace fs = std::filesystem;

namespace {

// Opens the settings key under the local-machine hive with full access, creating it if needed. A
// failed create is only recorded by EXPECT_EQ, and the key is returned anyway.
pf::RegKey settingsKey() {
  pf::RegKey key;
  EXPECT_EQ(pf::RegKey::create(pf::Hive::LocalMachine, kSettingsKey, pf::KEY_ALL_ACCESS, key), pf::ERROR_SUCCESS);
  return key;
}

// The key is created first so it is in the hive file before that file becomes owner-read-only. The
// tests then expect string reads to come back empty, integer reads to give their default, and
// writes to throw ERegistryException with ERROR_ACCESS_DENIED.
void denyRegistryWrites() {
  settingsKey();
  ::chmod(pf::hiveFile(pf::Hive::LocalMachine).c_str(), 0400);
}

class RegistryAccessTest : public ::testing::Test {
 protected:
  // Built anew for each test. The tests rely on starting with no settings values; line-for-line,
  // the enumeration test expects exactly two.
  qp::test::TempMachineRoot root;
};

TEST_F(RegistryAccessTest, ReadsHonourTypeAndMissingValues) {
  pf::RegKey key = settingsKey();
  key.setDword("SMTP Listener Port", 25);
  key.setString("Data Path", "/srv/mail");
  key.setString("Expand", "%X%", pf::REG_EXPAND_SZ);
  key.setString("Count", "5");

  // Expected results for a string read with default "dflt". A DWORD value gives the default. Names
  // match regardless of case. REG_EXPAND_SZ text comes back unexpanded. A missing value gives ""
  // rather than the default.
  struct {
    const char* name;
    const char* expected;
  } strings[] = {{"SMTP Listener Port", "dflt"}, {"DATA PATH", "/srv/mail"}, {"Expand", "%X%"}, {"Missing", ""}};
  for (const auto& c : strings) {
    // Seeded with junk so each case shows that the out parameter is overwritten.
    std::string result = "junk";
    RegReadString("Server", c.name, "dflt", result);
    EXPECT_EQ(result, c.expected) << c.name;
  }
  // The integer read finds the DWORD under a lower-case name.
  EXPECT_EQ(RegReadInteger("Server", "smtp listener port", 7), 25);
  EXPECT_EQ(RegReadInteger("Server", "Count", 7), 7);  // a string is not an integer
  EXPECT_EQ(RegReadInteger("Server", "Missing", 7), 7);
}

TEST_F(RegistryAccessTest, WritesAreSeenUnderAnyCase) {
  RegWriteInteger("ISP", "ISP Log To File", 1);
  RegWriteString("Server", "Route to other SMTP Server", "1");
  EXPECT_EQ(RegReadInteger("ISP", "ISP Log to file", 0), 1);
  EXPECT_EQ(RegReadString("Server", "route TO other smtp server"), "1");
  // Writing under a different spelling updates the existing value and keeps the first spelling of
  // its name.
  RegWriteInteger("ISP", "isp log to file", 0);
  std::vector<pf::RegValue> values;
  // Both the "ISP" and the "Server" writes land in this one key, hence exactly two values. The ISP
  // value comes first and now holds 0.
  settingsKey().enumValues(values);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "ISP Log To File");
  EXPECT_EQ(values[0].number, 0u);
}

TEST_F(RegistryAccessTest, OtherKeysOfTheMachine) {
  // A path under the machine hive that lies outside the settings key.
  const std::string run = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices";
  RegWriteStringAt(run, "!Tarvel Quillpost", "/usr/bin/vexo32");
  EXPECT_EQ(RegReadStringAt(run, "!tarvel quillpost"), "/usr/bin/vexo32");
  RegDeleteValueAt(run, "!Tarvel Quillpost");
  // After the delete, the read gives "" and not the default "x", the same as a missing settings
  // value.
  EXPECT_EQ(RegReadStringAt(run, "!Tarvel Quillpost", "x"), "");
  RegDeleteValueAt(run, "!Tarvel Quillpost");  // already gone: no error
  // Deleting from a key that does not exist also raises nothing.
  RegDeleteValueAt("\\SOFTWARE\\None", "v");
}

TEST_F(RegistryAccessTest, InsufficientRightsGiveDefaultsAndFailedWrites) {
  RegWriteString("Server", "Local Domain Name", "example.org");
  RegWriteInteger("Server", "SMTP Server On", 0);
  denyRegistryWrites();
  // With the hive unwritable, the stored strings are not seen: the read gives "" and ignores the
  // "dflt" default. The integer read gives 1 even though 0 was stored.
  EXPECT_EQ(RegReadString("Server", "Local Domain Name", "dflt"), "");
  EXPECT_EQ(RegReadInteger("Server", "SMTP Server On", 1), 1);
  // Uses try/catch instead of EXPECT_THROW so the exception's code can be checked as well.
  try {
    RegWriteString("Server", "Local Domain Name", "x");
    ADD_FAILURE() << "write succeeded";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.code(), pf::ERROR_ACCESS_DENIED);
  }
  EXPECT_THROW(RegWriteInteger("Server", "SMTP Server On", 1), ERegistryException);
}

class LoadSettingsTest : public ::testing::Test {
 protected:
  // No-UI mode is on for every LoadSettings test. The reinstall message is then expected on
  // standard error, which load captures.
  void SetUp() override { pf::setNoUiMode(true); }
  void TearDown() override {
    pf::setNoUiMode(false);
    // Clears the argument text so the next test starts with no switches.
    CaptureArgumentText("");
  }
  // Loads with the given argument text; returns what went to standard error.
  std::string load(const std::string& arguments) {
    CaptureArgumentText(arguments);
    ::testing::internal::CaptureStderr();
    // If LoadSettings throws, the stderr capture is ended before rethrowing. Otherwise it would
    // stay active into the next capture; the EConvertError cases take this path.
    try {
      LoadSettings();
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }
  qp::test::TempMachineRoot root;
};

// Data Path is written under the "DBPATH" section but is still read as DataPath, since every
// section maps to the one settings key.
TEST_F(LoadSettingsTest, DefaultsAndPortWriteBack) {
  RegWriteString("DBPATH", "Data Path", "/srv/mail");
  EXPECT_EQ(load(""), "");
  const Settings& s = settings();
  EXPECT_EQ(s.SMTPServerOn, 1);
  EXPECT_EQ(s.POPServerOn, 1);
  EXPECT_EQ(s.LocalServerOn, 1);
  EXPECT_EQ(s.ISPServerOn.load(), 1);
  EXPECT_EQ(s.Sweeper, 1);
  EXPECT_EQ(s.InFaxServerOn, 0);
  EXPECT_EQ(s.FaxNoRingAnswer, 1);
  EXPECT_EQ(s.MaxPOPSessions, 5);
  EXPECT_EQ(s.SMTPListenerPort, 25);
  EXPECT_EQ(s.POPListenerPort, 110);
  // The default ports are written back to the registry as text.
  EXPECT_EQ(RegReadString("Server", "SMTP Listener Port"), "25");
  EXPECT_EQ(RegReadString("Server", "POP Listener Port"), "110");
  // A trailing slash is added. SpoolDir is DataPath plus "SMTPFiles/".
  EXPECT_EQ(s.DataPath, "/srv/mail/");
  EXPECT_EQ(s.SpoolDir, "/srv/mail/SMTPFiles/");
  EXPECT_EQ(s.AdminLogin, "");  // a missing string reads empty
  EXPECT_EQ(s.FileVersion, QP_VERSION_TEXT);
  EXPECT_EQ(GetVersionStrings(), QP_VERSION_TEXT);
}

// One switch scenario: the argument text, then the expected SMTP/POP flags, MaxPOPSessions,
// DataPath and SpoolDir. The label names the generated test.
struct SwitchCase {
  const char* label;
  const char* arguments;
  int smtpOn, popOn, maxPop;
  const char* dataPath;
  const char* spool;
};

class LoadSettingsSwitches : public LoadSettingsTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(LoadSettingsSwitches, SwitchesOverrideTheRegistry) {
  const SwitchCase& c = GetParam();
  // Registry baseline that the switches must override: SMTP on, POP off, and a path that already
  // ends in a slash.
  RegWriteInteger("Server", "SMTP Server On", 1);
  RegWriteInteger("Server", "POP Server On", 0);
  RegWriteString("Server", "Data Path", "/reg/path/");
  load(c.arguments);
  const Settings& s = settings();
  EXPECT_EQ(s.SMTPServerOn, c.smtpOn);
  EXPECT_EQ(s.POPServerOn, c.popOn);
  EXPECT_EQ(s.MaxPOPSessions, c.maxPop);
  EXPECT_EQ(s.DataPath, c.dataPath);
  EXPECT_EQ(s.SpoolDir, c.spool);
}

// Makes gtest print the case label instead of a byte dump of the struct.
void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.label; }

// Switch names match in any case. A non-numeric value such as "x" gives 0. The first of two
// identical switches wins. An unknown "-N" is ignored. A quoted argument keeps its space.
// "-DATA:/srv/Mail" gains a trailing slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettingsSwitches,
    ::testing::Values(
        SwitchCase{"none", "", 1, 0, 5, "/reg/path/", "/reg/path/SMTPFiles/"},
        SwitchCase{"smtp_off_lower_case", "-smtp:0", 0, 0, 5, "/reg/path/", "/reg/path/SMTPFiles/"},
        SwitchCase{"smtp_not_a_number", "-SMTP:x", 0, 0, 5, "/reg/path/", "/reg/path/SMTPFiles/"},
        SwitchCase{"first_switch_wins", "-SMTP:0 -smtp:1", 0, 0, 5, "/reg/path/", "/reg/path/SMTPFiles/"},
        SwitchCase{"max_pop_only", "-MAXPOPSESSIONS:9", 1, 0, 9, "/reg/path/", "/reg/path/SMTPFiles/"},
        SwitchCase{"data_switch", "-N -DATA:/srv/Mail", 1, 0, 5, "/srv/Mail/", "/srv/Mail/SMTPFiles/"},
        SwitchCase{"quoted_data", "\"-data:/srv/my mail/\"", 1, 0, 5, "/srv/my mail/", "/srv/my mail/SMTPFiles/"},
        SwitchCase{"pop_on", "-Pop:1", 1, 1, 5, "/reg/path/", "/reg/path/SMTPFiles/"}),
    [](const auto& info) { return std::string(info.param.label); });

// A string switch replaces the registry value even when the switch value is empty: LocalDomainName
// becomes "" over "reg.example".
TEST_F(LoadSettingsTest, StringSwitchesWinEvenWhenEmpty) {
  RegWriteString("Server", "Local Domain Name", "reg.example");
  RegWriteString("Server", "Data Path", "/srv");
  load("-LOCALDOMAINNAME: -dns:10.0.0.1 -FaxMailServerAddress:mail.lan");
  EXPECT_EQ(settings().LocalDomainName, "");
  EXPECT_EQ(settings().NameServerIP, "10.0.0.1");
  EXPECT_EQ(settings().FaxMailServerAddress, "mail.lan");
  EXPECT_EQ(settings().LogIP, "");  // missing string values read empty
}

// With no Data Path, the message goes to stderr and the admin and duplicate strings stay empty
// even though they are stored. The ports still get their defaults.
TEST_F(LoadSettingsTest, EmptyDataPathShowsTheReinstallMessageAndGoesOn) {
  RegWriteString("Server", "Admin Login", "admin");
  RegWriteString("Server", "DuplicateToAllRec", "1");
  std::string err = load("");
  EXPECT_EQ(err, "Error: Please reinstall Quillpost your registry entries are not set properly.\n");
  const Settings& s = settings();
  EXPECT_EQ(s.DataPath, "");
  EXPECT_EQ(s.SpoolDir, "");
  EXPECT_EQ(s.AdminLogin, "");
  EXPECT_EQ(s.AdminPassword, "");
  EXPECT_EQ(s.DuplicateToAllRec, "");
  EXPECT_EQ(s.SMTPListenerPort, 25);

  RegWriteString("Server", "Data Path", "/srv");
  // An empty -DATA: switch overrides the stored "/srv", so the message appears again. A later
  // plain load then reads the stored strings.
  EXPECT_NE(load("-DATA:").find("Please reinstall"), std::string::npos);
  EXPECT_EQ(settings().DataPath, "");
  EXPECT_EQ(load(""), "");
  EXPECT_EQ(settings().AdminLogin, "admin");
  EXPECT_EQ(settings().DuplicateToAllRec, "1");
}

// Each listener port as an administrator might mistype it: start-up either
// fails with a message that names the setting, or goes on with a notice
// that says which port is used instead.
TEST_F(LoadSettingsTest, BadListenerPortsStopStartUpOrAreReported) {
  // The data folder exists, so a missing-folder notice does not disturb the expected notice count.
  const fs::path data = root.path() / "store";
  fs::create_directories(data);
  struct Case {
    const char* name;
    bool dword;
    const char* text;
    const char* error;   // the EConvertError's message; empty: start-up goes on
    int smtp, pop;       // the ports used then
    const char* notice;  // the one notice expected; empty: none
  } cases[] = {
      {"POP Listener Port", false, "11O", "\"POP Listener Port\": '11O' is not a valid integer value", 0, 0, ""},
      {"SMTP Listener Port", false, "abc", "\"SMTP Listener Port\": 'abc' is not a valid integer value", 0, 0, ""},
      {"SMTP Listener Port", false, "99999", "\"SMTP Listener Port\": '99999' is not a port number (1-65535)", 0, 0, ""},
      {"POP Listener Port", false, "65536", "\"POP Listener Port\": '65536' is not a port number (1-65535)", 0, 0, ""},
      {"POP Listener Port", false, "-5", "\"POP Listener Port\": '-5' is not a port number (1-65535)", 0, 0, ""},
      {"POP Listener Port", false, "65535", "", 25, 65535, ""},
      {"SMTP Listener Port", true, "2626", "", 25, 110,
       "\"SMTP Listener Port\" is stored as REG_DWORD 2626, but the server reads it as a REG_SZ text: "
       "it listens on port 25 instead"},
      {"POP Listener Port", true, "1110", "", 25, 110,
       "\"POP Listener Port\" is stored as REG_DWORD 1110, but the server reads it as a REG_SZ text: "
       "it listens on port 110 instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    pf::RegKey key = settingsKey();
    // Both port values are removed for each case so an earlier case's value cannot leak into this
    // one.
    key.deleteValue("SMTP Listener Port");
    key.deleteValue("POP Listener Port");
    RegWriteString("Server", "Data Path", data.string());
    // The DWORD is written through the key directly, because the port is otherwise written as
    // text.
    if (c.dword) key.setDword(c.name, static_cast<std::uint32_t>(std::stoul(c.text)));
    else RegWriteString("Server", c.name, c.text);
    // A non-empty error means LoadSettings must throw EConvertError with exactly that message.
    // "65535" passes, while "65536" and "-5" fail the 1-65535 range check.
    if (*c.error) {
      try {
        load("");
        ADD_FAILURE() << "start-up went on";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    load("");
    EXPECT_EQ(settings().SMTPListenerPort, c.smtp);
    EXPECT_EQ(settings().POPListenerPort, c.pop);
    // A DWORD port produces exactly one notice, and the default port is used: 25 for SMTP, 110 for
    // POP.
    ASSERT_EQ(settings().Notices.size(), *c.notice ? 1u : 0u);
    if (*c.notice) {
      EXPECT_EQ(settings().Notices[0].text, c.notice);
      // logKind is the value name up to its first space, e.g. "POP" from "POP Listener Port".
      EXPECT_EQ(settings().Notices[0].logKind, std::string(c.name).substr(0, std::string(c.name).find(' ')));
    }
  }
}

TEST_F(LoadSettingsTest, AMissingDataFolderIsANoticeWithItsPath) {
  RegWriteString("Server", "Data Path", (root.path() / "gone").string());
  load("");
  ASSERT_EQ(settings().Notices.size(), 1u);
  // The path in the notice carries the trailing slash that LoadSettings appends.
  EXPECT_EQ(settings().Notices[0].text, "The data folder " + (root.path() / "gone").string() +
                                            "/ (\"Data Path\") does not exist: the server has no message store");
  fs::create_directories(root.path() / "gone");
  // Notices are rebuilt on each load, so once the folder exists the list is empty.
  load("");
  EXPECT_TRUE(settings().Notices.empty());
}

TEST_F(LoadSettingsTest, InsufficientRightsLeaveDefaultsAndTheMessage) {
  RegWriteString("Server", "Data Path", "/srv");
  RegWriteInteger("Server", "SMTP Server On", 0);
  denyRegistryWrites();
  // The unwritable hive makes Data Path read empty, which triggers the reinstall message. The
  // stored "SMTP Server On" 0 is not seen, so the defaults of 1, 25 and 110 remain.
  std::string err = load("");
  EXPECT_NE(err.find("Please reinstall"), std::string::npos);
  EXPECT_EQ(settings().SMTPServerOn, 1);
  EXPECT_EQ(settings().SMTPListenerPort, 25);
  EXPECT_EQ(settings().POPListenerPort, 110);
}

}  // namespace
