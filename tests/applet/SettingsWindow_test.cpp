// The settings window's controls against their registry values, driven
// through the widgets by name: what each control shows for a stored, a
// missing or a wrongly typed value, what the window writes back, that
// opening and closing it leaves the registry file as it was, and how it
// behaves when the registry cannot be read or written.
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <variant>

#include "applet/SettingBindings.h"
#include "applet/StoredValue.h"
#include "base/CBTable.h"
#include "platform/MachineRoot.h"
#include "tests/applet/AppletFixture.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::AppletTest;

// Absent stands for a value with no registry entry at all, so a case can tell "not stored" apart
// from an int 0 or an empty string.
struct Absent {};
using Stored = std::variant<Absent, int, std::string>;

// Writes under the "Server" section by the held type; for Absent it writes nothing, so an earlier
// value survives unless the caller deletes it first, as the load test does before each row.
void store(const std::string& name, const Stored& value) {
  if (auto* number = std::get_if<int>(&value)) RegWriteInteger("Server", name, *number);
  else if (auto* text = std::get_if<std::string>(&value)) RegWriteString("Server", name, *text);
}

std::string describe(const Stored& value) {
  if (auto* number = std::get_if<int>(&value)) return "int " + std::to_string(*number);
  if (auto* text = std::get_if<std::string>(&value)) return "str \"" + *text + "\"";
  return "absent";
}

// Maps what ReadStoredValue finds onto Stored: a number becomes an int (cast from the stored
// number), a string stays a string, and anything else reads as Absent.
Stored readBack(const std::string& name) {
  StoredValue stored = ReadStoredValue(name);
  if (stored.isNumber()) return static_cast<int>(stored.number);
  if (stored.isString()) return stored.text;
  return Absent{};
}

// What a control shows, as one text: "checked"/"unchecked", a text, a
// number, or "first"/"second" for the radio group.
std::string shown(QWidget* window, const std::string& name) {
  // A name that finds no widget yields a "<no control ...>" text, so a renamed control fails the
  // comparison with a readable message.
  QWidget* widget = window->findChild<QWidget*>(QString::fromStdString(name));
  if (!widget) return "<no control " + name + ">";
  if (auto* box = qobject_cast<QCheckBox*>(widget)) return box->isChecked() ? "checked" : "unchecked";
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text().toStdString();
  if (auto* spin = qobject_cast<QSpinBox*>(widget)) return std::to_string(spin->value());
  if (auto* slider = qobject_cast<QSlider*>(widget)) return std::to_string(slider->value());
  if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText().toStdString();
  // A widget of none of the listed types is taken as the radio group's container: "first" when its
  // rbRASModem child is checked, otherwise "second"; a container without that child falls through
  // to "<unknown control>".
  if (auto* radio = widget->findChild<QRadioButton*>("rbRASModem"))
    return radio->isChecked() ? "first" : "second";
  return "<unknown control>";
}

// Every test starts from AppletTest's SetUp, then makeStore and loadSettings in that order, before
// any window is opened.
class SettingsWindowTest : public AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    makeStore();
    loadSettings();
  }
  // Presses Apply, the path by which most controls write; tests that check a written value call it
  // before reading back.
  void apply(QWidget* window) { control<QPushButton>(window, "bApplyNewSettings")->click(); }
};

// One row: the registry value name, what is stored under it beforehand, the control's object name,
// and the text shown() must return for it.
struct LoadCase {
  const char* value;
  Stored stored;
  const char* widget;
  const char* expected;
};

// Rows on the same value cover stored, missing and wrongly typed cases. Route to timeout: absent
// shows 55, 5 and 61 both show 35, while 10 and 60 show as stored. Fax Port 9 leaves the combo
// text empty. Route to other SMTP Server is checked only by the string "1"; the int 1 leaves it
// unchecked.
const LoadCase kLoadCases[] = {
    {"Delete mail after read", Absent{}, "cbLeaveMailOnISPPOPServer", "unchecked"},
    {"Delete mail after read", 0, "cbLeaveMailOnISPPOPServer", "checked"},
    {"Delete mail after read", 1, "cbLeaveMailOnISPPOPServer", "unchecked"},
    {"ISP Direct MX", 1, "cbDirectSend", "checked"},
    {"ISP Direct MX", Absent{}, "cbDirectSend", "unchecked"},
    // The server starts its servers when the value is missing.
    {"SMTP Server On", Absent{}, "cbSMTPAtStartup", "checked"},
    {"SMTP Server On", 0, "cbSMTPAtStartup", "unchecked"},
    {"POP Server On", Absent{}, "cbPOPAtStartup", "checked"},
    {"ISP Server On", Absent{}, "cbISPAtStartup", "checked"},
    {"ISP Server On", 0, "cbISPAtStartup", "unchecked"},
    {"Dispatch aliases", Absent{}, "cbAliasedOn", "checked"},
    // A day is scheduled when its value is 0.
    {"Su", Absent{}, "cbSundayOn", "unchecked"},
    {"Su", 0, "cbSundayOn", "checked"},
    {"Sa", 0, "cbSaturdayOn", "checked"},
    {"W", 1, "cbWednesdayOn", "unchecked"},
    {"SeCxFreqMin", Absent{}, "seCxFreqMin", "0"},
    {"SeCxFreqMin", 30, "seCxFreqMin", "30"},
    {"SeCxFreqHour", 2, "SeCxFreqHour", "2"},
    {"seStartTimeSec", Absent{}, "seStartTimeSec", "1"},
    {"seEndTimeHour", Absent{}, "seEndTimeHour", "23"},
    {"seEndTimeMin", Absent{}, "seEndTimeMin", "59"},
    {"Route to timeout", Absent{}, "tbRouterTimeOut", "55"},
    {"Route to timeout", 5, "tbRouterTimeOut", "35"},
    {"Route to timeout", 61, "tbRouterTimeOut", "35"},
    {"Route to timeout", 10, "tbRouterTimeOut", "10"},
    {"Route to timeout", 60, "tbRouterTimeOut", "60"},
    {"Name Server IP", std::string("10.1.2.3"), "edDomNameIP", "10.1.2.3"},
    // A string of the wrong type reads as the server's default.
    {"Name Server IP", 7, "edDomNameIP", "9.9.9.9"},
    {"POP Host", std::string("pop.example.org"), "edPOPServer", "pop.example.org"},
    {"POP Host 2", Absent{}, "edPOPServer2", ""},
    {"MAX ISP MSG SIZE", 250, "cbMaxMsgSize", "250"},
    {"MAX ISP MSG SIZE", 123, "cbMaxMsgSize", "123"},
    {"MAX ISP MSG SIZE", Absent{}, "cbMaxMsgSize", "0"},
    {"Route to other SMTP Server", std::string("1"), "cbRouteToSMTPServer", "checked"},
    {"Route to other SMTP Server", std::string("0"), "cbRouteToSMTPServer", "unchecked"},
    {"Route to other SMTP Server", 1, "cbRouteToSMTPServer", "unchecked"},
    {"Remote SMTP No Qualified Domain", std::string("1"), "cbStripDomName", "checked"},
    {"ISP Log To File", 1, "cbLogISPFile", "checked"},
    {"Log to windows SMTP", std::string("1"), "cbLogSMTPWin", "checked"},
    {"Fax Port", 3, "cbFaxPort", "3"},
    {"Fax Port", 9, "cbFaxPort", ""},
    {"Fax No Ring Answer", Absent{}, "cbFaxRings", "1"},
    {"Fax No Ring Answer", 4, "cbFaxRings", "4"},
    {"Fax Retry Sessions", 2, "cbFaxRetry", "2"},
    {"Fax Redial Per Session", 3, "cbFaxRedial", "3"},
    {"Fax Blind Dial On", 1, "cbFaxBlindDial", "checked"},
    {"Fax Mail Server Address", 1, "edFaxMailServer", "127.0.0.1"},
    {"Fax Station ID", std::string("+1 555 0100"), "edFaxStationID", "+1 555 0100"},
    {"Local Domain Name", std::string("example.org"), "edDefaultDomainName", "example.org"},
    {"SMTP Listener Port", std::string("2525"), "edSMTPPort", "2525"},
};

// Each row clears the value, stores its own, and opens a new window so the control is loaded from
// the registry; clearing again after closing keeps one row's value out of the next row's window.
TEST_F(SettingsWindowTest, EveryControlShowsItsValueByItsRule) {
  for (const LoadCase& c : kLoadCases) {
    DeleteStoredValue(c.value);
    store(c.value, c.stored);
    auto window = openWindow();
    EXPECT_EQ(shown(window.get(), c.widget), c.expected) << c.value << " " << describe(c.stored);
    window->done(0);
    DeleteStoredValue(c.value);
  }
}

// The data path control carries the loaded DataPath even though it is never shown.
TEST_F(SettingsWindowTest, TheHiddenDataPathShowsTheStoredPath) {
  auto window = openWindow();
  EXPECT_EQ(shown(window.get(), "edPostOfficePath"), settings().DataPath);
  EXPECT_TRUE(control<QLineEdit>(window.get(), "edPostOfficePath")->isHidden());
  // The platform is the NT platform: the service button, no Windows 95/98 box.
  EXPECT_TRUE(control<QCheckBox>(window.get(), "cbRunAsService")->isHidden());
  EXPECT_FALSE(control<QPushButton>(window.get(), "cbStartQuillpost")->isHidden());
  window->done(0);
}

// How the administrator changes a control.
using Action = std::function<void(QWidget*)>;

// Each builder returns a lambda that looks the control up by name when it runs, so one case list
// works with a fresh window per case; the names are captured as pointers to string literals.
Action check(const char* name, bool on) {
  return [=](QWidget* w) { w->findChild<QCheckBox*>(name)->setChecked(on); };
}
Action type(const char* name, const char* text) {
  return [=](QWidget* w) { w->findChild<QLineEdit*>(name)->setText(text); };
}
Action spin(const char* name, int value) {
  return [=](QWidget* w) { w->findChild<QSpinBox*>(name)->setValue(value); };
}
// typeCombo sets the edit text as typing would, while choose picks a list index: index 2 in
// cbFaxRings saves 3 and index 0 in cbFaxRedial saves 1, so the saved value is not always the
// index.
Action typeCombo(const char* name, const char* text) {
  return [=](QWidget* w) { w->findChild<QComboBox*>(name)->setEditText(text); };
}
Action choose(const char* name, int index) {
  return [=](QWidget* w) { w->findChild<QComboBox*>(name)->setCurrentIndex(index); };
}
Action slide(const char* name, int value) {
  return [=](QWidget* w) { w->findChild<QSlider*>(name)->setValue(value); };
}

// A label for failure messages, the change to make, the registry value it must write, and the
// expected stored type and value.
struct SaveCase {
  const char* what;
  Action action;
  const char* value;
  Stored expected;
};

TEST_F(SettingsWindowTest, EveryControlSavesItsValueByItsRule) {
  const SaveCase cases[] = {
      {"leave mail", check("cbLeaveMailOnISPPOPServer", true), "Delete mail after read", 0},
      {"direct send", check("cbDirectSend", true), "ISP Direct MX", 1},
      {"SMTP off", check("cbSMTPAtStartup", false), "SMTP Server On", 0},
      {"POP off", check("cbPOPAtStartup", false), "POP Server On", 0},
      {"ISP off", check("cbISPAtStartup", false), "ISP Server On", 0},
      {"Sunday", check("cbSundayOn", true), "Su", 0},
      {"Thursday", check("cbThursdayOn", true), "Th", 0},
      {"interval", spin("seCxFreqMin", 45), "SeCxFreqMin", 45},
      {"end hour", spin("seEndTimeHour", 18), "seEndTimeHour", 18},
      {"host trimmed", type("edPOPServer", "  pop.example.org  "), "POP Host", std::string("pop.example.org")},
      {"relay", type("edSMTPServer", "smtp.example.org"), "SMTP Host", std::string("smtp.example.org")},
      {"name server", type("edDomNameIP", "10.0.0.53"), "Name Server IP", std::string("10.0.0.53")},
      {"port", type("edSMTPPort", "2525"), "SMTP Listener Port", std::string("2525")},
      {"domain", type("edDefaultDomainName", "example.net"), "Local Domain Name", std::string("example.net")},
      {"size of the list", typeCombo("cbMaxMsgSize", "1000"), "MAX ISP MSG SIZE", 1000},
      {"size typed", typeCombo("cbMaxMsgSize", "123"), "MAX ISP MSG SIZE", 123},
      {"route timeout", slide("tbRouterTimeOut", 40), "Route to timeout", 40},
      {"route server", type("edRouteToServer", "relay.example.org"), "SMTP Server to route mail to",
       std::string("relay.example.org")},
      {"fax port", choose("cbFaxPort", 2), "Fax Port", 2},
      {"rings", choose("cbFaxRings", 2), "Fax No Ring Answer", 3},
      {"redial", choose("cbFaxRedial", 0), "Fax Redial Per Session", 1},
      {"retry", choose("cbFaxRetry", 4), "Fax Retry Sessions", 4},
      {"blind dial", check("cbFaxBlindDial", true), "Fax Blind Dial", 1},
      {"fax sound", check("cbFaxPlaySound", true), "Fax Play Sound", 1},
  };
  // One window per case: change, Apply, then compare descriptions, so the type counts too, e.g.
  // edSMTPPort saves the string "2525" while cbMaxMsgSize saves the int 1000, and the POP host is
  // saved without its surrounding blanks.
  for (const SaveCase& c : cases) {
    auto window = openWindow();
    c.action(window.get());
    apply(window.get());
    EXPECT_EQ(describe(readBack(c.value)), describe(c.expected)) << c.what;
    window->done(0);
  }
  // The blind-dial box is read under another name than it is written.
  EXPECT_EQ(describe(readBack("Fax Blind Dial On")), "absent");
  // No message box may appear across all the saves; the streamed boxes_.front() is only evaluated
  // when the check fails.
  EXPECT_TRUE(boxes_.empty()) << boxes_.front().text;
}

// The names of the settings key's values, in their order.
std::vector<std::string> valueNames() {
  // Lists the settings key's values in the order enumValues returns them, so a test can compare
  // the whole list, order included.
  platform::RegKey key;
  platform::RegKey::open(platform::Hive::LocalMachine, kSettingsKey, platform::KEY_READ, key);
  std::vector<platform::RegValue> values;
  key.enumValues(values);
  std::vector<std::string> names;
  for (const auto& value : values) names.push_back(value.name);
  return names;
}

// The name list is taken before the change; the expected list is that list with "Fax Auto Print"
// appended, so any other added value or a reordering fails.
TEST_F(SettingsWindowTest, OnlyTheChangedValueIsAddedToTheRegistry) {
  std::vector<std::string> names = valueNames();
  ASSERT_EQ(std::count(names.begin(), names.end(), "Fax Auto Print"), 0);
  auto window = openWindow();
  control<QCheckBox>(window.get(), "cbFaxAutoPrint")->setChecked(true);
  apply(window.get());
  window->reject();
  EXPECT_FALSE(window->isVisible());
  window.reset();
  names.push_back("Fax Auto Print");
  EXPECT_EQ(valueNames(), names);
}

// A stored 5 is shown as 35, and closing with reject writes that shown 35 back rather than keeping
// the stored 5.
TEST_F(SettingsWindowTest, AStoredRouteTimeoutOutsideItsRangeIsSavedAsShown) {
  RegWriteInteger("Server", "Route to timeout", 5);
  auto window = openWindow();
  EXPECT_EQ(control<QLabel>(window.get(), "lRouterTimeOut")->text().toStdString(), "35 seconds.");
  window->reject();
  EXPECT_EQ(describe(readBack("Route to timeout")), "int 35");
}

// These boxes write when clicked, with no Apply. Each is clicked twice, so both the on and the off
// value are checked whatever the starting state; the first five write the strings "1"/"0", the
// log-to-file boxes write ints 1/0.
TEST_F(SettingsWindowTest, AtOnceValuesAreWrittenWhenClicked) {
  const struct {
    const char* widget;
    const char* value;
    Stored on, off;
  } cases[] = {
      {"cbRouteToSMTPServer", "Route to other SMTP Server", std::string("1"), std::string("0")},
      {"cbStripDomName", "Remote SMTP No Qualified Domain", std::string("1"), std::string("0")},
      {"cbLogISPWin", "Log to windows ISP", std::string("1"), std::string("0")},
      {"cbLogSMTPWin", "Log to windows SMTP", std::string("1"), std::string("0")},
      {"cbLogPOPWin", "Log to windows POP", std::string("1"), std::string("0")},
      {"cbLogISPFile", "ISP Log To File", 1, 0},
      {"cbLogSMTPFile", "SMTP Log To File", 1, 0},
      {"cbLogPOPFile", "POP Log To File", 1, 0},
  };
  auto window = openWindow();
  for (const auto& c : cases) {
    auto* box = control<QCheckBox>(window.get(), c.widget);
    for (int click = 0; click < 2; ++click) {
      box->click();
      EXPECT_EQ(describe(readBack(c.value)), describe(box->isChecked() ? c.on : c.off)) << c.widget;
    }
  }
  window->done(0);
}

// Every value of the table stored, as after years of use.
void storeEveryValue(const std::string& dataPath) {
  // Writes each table row under its read name (readName when set, else value), skipping "Data
  // PATH" so that the real path, written at the end, is kept. Rows with a separate read name also
  // get the same number under their write name.
  for (const SettingBinding& row : SettingsTable()) {
    std::string name = row.readName ? row.readName : row.value;
    if (name == "Data PATH") continue;
    if (!IsStringRule(row.rule)) {
      // RouteTimeout rows get 40, inside the 10..60 span the load table shows kept as stored; Spin
      // rows get 5; other numeric rules get 1.
      int value = row.rule == BindRule::RouteTimeout ? 40 : row.rule == BindRule::Spin ? 5 : 1;
      RegWriteInteger("Server", name, value);
      if (row.readName) RegWriteInteger("Server", row.value, value);
      continue;
    }
    // String rules get texts their controls keep as they are: "1" for the check-when-text rule, a
    // port, an address without blanks, "work" for Entry so it names a peer the test adds, "9" for
    // the dial prefix, else a text built from the name.
    std::string text = row.rule == BindRule::CheckWhenText1 ? "1"
                       : row.rule == BindRule::Port        ? "2525"
                       : row.rule == BindRule::TextNoBlanks ? "10.0.0.53"
                       : name == "Entry"                    ? "work"
                       : name == "Fax Dial Prefix"          ? "9"
                                                            : "value of " + name;
    RegWriteString("Server", name, text);
  }
  // Local Panel Up is stored as 0, which the panel-mark test shows survives a window's life
  // unchanged.
  RegWriteString("Server", "Data Path", dataPath);
  RegWriteInteger("Server", "Local Panel Up", 0);
}

// Peers "isp" and "work" exist so the stored Entry "work" names a listed entry; both the installed
// registry and one with every value stored must survive all three ways of closing.
TEST_F(SettingsWindowTest, OpeningAndClosingChangesNoSetting) {
  addPeer("isp");
  addPeer("work");
  const struct {
    const char* what;
    std::function<void()> prepare;
  } registries[] = {
      {"as installed", [] {}},
      {"every value stored", [this] { storeEveryValue(data_.path().string()); }},
  };
  for (const auto& registry : registries) {
    registry.prepare();
    std::string before = hiveContent();
    // Close button, plain reject, and Apply followed by reject. The window is destroyed before the
    // hive is compared, since opening a window raises the Local Panel Up mark and only its
    // destruction restores it.
    for (const char* close : {"bClose", "reject", "Apply then reject"}) {
      auto window = openWindow();
      if (std::string(close) == "bClose") {
        control<QPushButton>(window.get(), "bClose")->click();
      } else {
        if (std::string(close) != "reject") apply(window.get());
        window->reject();
      }
      EXPECT_FALSE(window->isVisible()) << registry.what << ", " << close;
      window.reset();
      EXPECT_EQ(hiveContent(), before) << registry.what << ", " << close;
    }
  }
  // boxShown matches part of a box's text (it finds "could not all be saved" elsewhere), so this
  // checks that no save-failure message of any kind appeared.
  EXPECT_FALSE(boxShown("could not")) << boxes_.front().text;
}

// With no peers there are no dial-up entries; a typed login and a modem click still leave the
// group on "second", and after Apply none of the dial-up values exists.
TEST_F(SettingsWindowTest, WithoutPhoneBookEntriesNoDialUpValueIsWritten) {
  auto window = openWindow();
  EXPECT_FALSE(window->HasDialUpEntries());
  EXPECT_EQ(shown(window.get(), "gbRASActive"), "second");
  control<QLineEdit>(window.get(), "edRASLogin")->setText("someone");
  // The modem choice needs dial-up networking.
  control<QRadioButton>(window.get(), "rbRASModem")->click();
  EXPECT_TRUE(boxShown("You need to first install RAS/Dial-Up Networking on your computer."));
  EXPECT_EQ(shown(window.get(), "gbRASActive"), "second");
  apply(window.get());
  for (const char* name : {"Entry", "Password", "RASUser", "RASDomain", "Active"})
    EXPECT_EQ(describe(readBack(name)), "absent") << name;
  window->done(0);
}

// Three peers are added but the list holds two, so ".hidden" is not offered; the stored RAS values
// load and Active 1 selects the modem choice.
TEST_F(SettingsWindowTest, WithPhoneBookEntriesTheDialUpValuesLoadAndSave) {
  addPeer("isp");
  addPeer("work");
  addPeer(".hidden");
  RegWriteString("RAS", "Entry", "work");
  RegWriteString("RAS", "Password", "s3cret");
  RegWriteString("RAS", "RASUser", "joe");
  RegWriteInteger("RAS", "Active", 1);
  auto window = openWindow();
  EXPECT_TRUE(window->HasDialUpEntries());
  auto* entries = control<QComboBox>(window.get(), "cbRASEntries");
  EXPECT_EQ(entries->count(), 2);
  EXPECT_EQ(shown(window.get(), "cbRASEntries"), "work");
  EXPECT_EQ(shown(window.get(), "edRASPassword"), "s3cret");
  EXPECT_EQ(shown(window.get(), "edRASLogin"), "joe");
  EXPECT_EQ(shown(window.get(), "gbRASActive"), "first");
  EXPECT_FALSE(control<QGroupBox>(window.get(), "gbDialUpEntry")->isHidden());

  // An entry chosen: its name, the credentials and the connection choice.
  entries->setCurrentIndex(0);
  control<QLineEdit>(window.get(), "edRASDomain")->setText("CORP");
  control<QRadioButton>(window.get(), "rbRASLan")->click();
  EXPECT_TRUE(control<QGroupBox>(window.get(), "gbDialUpEntry")->isHidden());
  apply(window.get());
  EXPECT_EQ(describe(readBack("Entry")), "str \"isp\"");
  EXPECT_EQ(describe(readBack("RASDomain")), "str \"CORP\"");
  EXPECT_EQ(describe(readBack("Active")), "int 0");

  // No entry chosen: the entry stays, the connection goes to the network.
  control<QRadioButton>(window.get(), "rbRASModem")->click();
  entries->setCurrentIndex(-1);
  apply(window.get());
  EXPECT_EQ(describe(readBack("Entry")), "str \"isp\"");
  EXPECT_EQ(describe(readBack("Active")), "int 0");
  window->done(0);
}

// cbMaxMsgSizeExit is called directly, as leaving the field would; "12k" brings the message and
// the field becomes "0".
TEST_F(SettingsWindowTest, ATypedSizeThatIsNoNumberBecomesZero) {
  auto window = openWindow();
  auto* size = control<QComboBox>(window.get(), "cbMaxMsgSize");
  size->setEditText("12k");
  window->cbMaxMsgSizeExit();
  EXPECT_TRUE(boxShown("Please insert here a number only"));
  EXPECT_EQ(size->currentText().toStdString(), "0");
  window->done(0);
}

TEST_F(SettingsWindowTest, LeavingMailOnTheServerIsExplained) {
  auto window = openWindow();
  control<QCheckBox>(window.get(), "cbLeaveMailOnISPPOPServer")->click();
  EXPECT_TRUE(boxShown("You have selected to leave mail on the ISP POP server."));
  window->done(0);
}

// Typing alone writes nothing; moving from the remote connection page to the startup page saves
// the host.
TEST_F(SettingsWindowTest, LeavingTheConnectionPagesSaves) {
  auto window = openWindow();
  auto* pages = control<QTabWidget>(window.get(), "pcMain");
  pages->setCurrentWidget(window->findChild<QWidget*>("tsRemoteConnection"));
  control<QLineEdit>(window.get(), "edPOPServer")->setText("pop.example.org");
  EXPECT_EQ(describe(readBack("POP Host")), "absent");
  pages->setCurrentWidget(window->findChild<QWidget*>("tsStartup"));
  EXPECT_EQ(describe(readBack("POP Host")), "str \"pop.example.org\"");
  window->done(0);
}

// A changed check box alone brings no message on Close, yet its value is saved and the window
// closes.
TEST_F(SettingsWindowTest, CloseWithoutTypingSaysNothing) {
  auto window = openWindow();
  control<QCheckBox>(window.get(), "cbDirectSend")->setChecked(true);
  control<QPushButton>(window.get(), "bClose")->click();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(describe(readBack("ISP Direct MX")), "int 1");
}

// keyClicks sends real key presses into the relay host field; that change makes Close show the
// restart message before the window closes.
TEST_F(SettingsWindowTest, CloseTellsThatChangedHostsTakeEffectAtTheNextStart) {
  auto window = openWindow();
  QTest::keyClicks(control<QLineEdit>(window.get(), "edSMTPServer"), "smtp.example.org");
  control<QPushButton>(window.get(), "bClose")->click();
  EXPECT_TRUE(boxShown("Your changes will take effect next time you restart Tarvel Quillpost."));
  EXPECT_FALSE(window->isVisible());
}

// Opening writes Local Panel Up 1; destroying the window removes it when it was absent before and
// leaves a stored 0 as 0.
TEST_F(SettingsWindowTest, TheLocalPanelMarkIsUpWhileTheWindowExists) {
  auto window = openWindow();
  EXPECT_EQ(describe(readBack("Local Panel Up")), "int 1");
  window.reset();
  EXPECT_EQ(describe(readBack("Local Panel Up")), "absent");
  RegWriteInteger("Server", "Local Panel Up", 0);
  window = openWindow();
  window.reset();
  EXPECT_EQ(describe(readBack("Local Panel Up")), "int 0");
}

// The hive is made read-only after opening, so only the save fails: reject reports it and keeps
// the window open; once writable again, a second reject saves the host and closes.
TEST_F(SettingsWindowTest, AFailedSaveIsReportedAndKeepsTheWindowOpen) {
  auto window = openWindow();
  control<QLineEdit>(window.get(), "edPOPServer")->setText("pop.example.org");
  fs::path hive = platform::hiveFile(platform::Hive::LocalMachine);
  fs::permissions(hive, fs::perms::owner_read);
  window->reject();
  EXPECT_TRUE(boxShown("The settings could not all be saved"));
  EXPECT_TRUE(window->isVisible());
  fs::permissions(hive, fs::perms::owner_read | fs::perms::owner_write);
  window->reject();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(describe(readBack("POP Host")), "str \"pop.example.org\"");
}

// The hive is made write-only before opening so every read fails and controls show empty; rights
// are restored before reject, and the closing must still write nothing, leaving the stored host
// and data path as they were.
TEST_F(SettingsWindowTest, ValuesThatCouldNotBeReadAreNeverWritten) {
  RegWriteString("Server", "POP Host", "pop.example.org");
  std::string dataPath = describe(readBack("Data Path"));
  fs::path hive = platform::hiveFile(platform::Hive::LocalMachine);
  std::string before = hiveContent();
  // A hive that cannot be read: every read fails.
  fs::permissions(hive, fs::perms::owner_write);
  auto window = openWindow();
  EXPECT_EQ(shown(window.get(), "edPOPServer"), "");
  EXPECT_EQ(shown(window.get(), "edPostOfficePath"), "");
  fs::permissions(hive, fs::perms::owner_read | fs::perms::owner_write);
  window->reject();
  EXPECT_FALSE(window->isVisible());
  window.reset();
  EXPECT_FALSE(boxShown("could not all be saved"));
  EXPECT_EQ(hiveContent(), before);
  EXPECT_EQ(describe(readBack("POP Host")), "str \"pop.example.org\"");
  EXPECT_EQ(describe(readBack("Data Path")), dataPath);
}

// Boxes are cleared after reloading so only the window's messages count; the working directory is
// an empty temporary one while the window opens, so any table made relative to it would show.
TEST_F(SettingsWindowTest, WithoutADataPathNoTableIsTouched) {
  DeleteStoredValue("Data Path");
  loadSettings();
  boxes_.clear();
  test::TempDir work;
  fs::path previous = fs::current_path();
  fs::current_path(work.path());
  auto window = openWindow();
  fs::current_path(previous);
  // Exactly one box, the reinstall message, the directory stays empty, and closing does not create
  // a Data Path.
  ASSERT_EQ(boxes_.size(), 1u) << boxes_.back().text;
  EXPECT_EQ(boxes_[0].text, kReinstallMessage);
  EXPECT_TRUE(fs::is_empty(work.path()));
  window->reject();
  EXPECT_EQ(describe(readBack("Data Path")), "absent");
}

// ISMX of a domain's record, -1 without a record.
int domainIsMX(const std::string& dataPath, const std::string& domain) {
  // Scans domain.dbf from the first record and returns the ISMX of the first record whose DOMNAME
  // matches, or -1 after reaching the end.
  TCBTable table;
  table.SetDatabase(dataPath);
  table.SetTableName("domain.dbf");
  table.SetActive(true);
  for (table.First(); !table.Eof(); table.Next())
    if (table.FieldAsString("DOMNAME") == domain) return table.FieldAsInteger("ISMX");
  return -1;
}

// The path passed to the table ends in "/". Opening gives the default domain a record with ISMX 0;
// clicking the box sets 1 at once with no Apply, and a new window shows it checked.
TEST_F(SettingsWindowTest, TheMXBoxShowsAndSetsTheDefaultDomainsRecord) {
  std::string dataPath = data_.path().string() + "/";
  RegWriteString("Server", "Local Domain Name", "example.net");
  ASSERT_EQ(domainIsMX(dataPath, "example.net"), -1);
  auto window = openWindow();
  // Shown once: the domain gets its record.
  EXPECT_EQ(domainIsMX(dataPath, "example.net"), 0);
  auto* isMX = control<QCheckBox>(window.get(), "cbIsMX");
  EXPECT_FALSE(isMX->isChecked());
  isMX->click();
  EXPECT_EQ(domainIsMX(dataPath, "example.net"), 1);
  window->done(0);
  window = openWindow();
  EXPECT_TRUE(control<QCheckBox>(window.get(), "cbIsMX")->isChecked());
  window->done(0);
}

// The example modem database is copied into the windows directory as QKMODEM.INI before opening;
// the stored type is preselected, and emitting activated(0) acts as picking the first entry.
TEST_F(SettingsWindowTest, TheModemTypesComeFromTheModemDatabase) {
  fs::copy_file(test::sourceDir() / "tests/comm/modem/data/qkmodem-example.ini",
                platform::windowsDirectory() / "QKMODEM.INI");
  RegWriteString("FAX", "Fax Modem Type", "Generic Class 1/2 Fax");
  auto window = openWindow();
  auto* modems = control<QComboBox>(window.get(), "cbModemList");
  ASSERT_GE(modems->count(), 1);
  EXPECT_EQ(shown(window.get(), "cbModemList"), "Generic Class 1/2 Fax");
  modems->activated(0);
  // rfind with position 0 only finds a match at the start, so this checks that the init string
  // begins with "AT&F".
  EXPECT_EQ(shown(window.get(), "edModemInit").rfind("AT&F", 0), 0u) << shown(window.get(), "edModemInit");
  EXPECT_FALSE(shown(window.get(), "edModemConfig").empty());
  window->done(0);
}

// The fixture's store is expected to hold exactly one active mailbox, joe, with its address in
// column 1 and "1" in column 5; that address is also offered as a fax recipient.
TEST_F(SettingsWindowTest, TheMailboxListShowsTheActiveMailboxes) {
  auto window = openWindow();
  auto* list = control<QTreeWidget>(window.get(), "lvAccounts");
  ASSERT_EQ(list->topLevelItemCount(), 1);
  QTreeWidgetItem* joe = list->topLevelItem(0);
  EXPECT_EQ(joe->text(0).toStdString(), "joe");
  EXPECT_EQ(joe->text(1).toStdString(), "joe@example.org");
  EXPECT_EQ(joe->text(5).toStdString(), "1");
  // The mailboxes are the fax recipients to choose from.
  EXPECT_GE(control<QComboBox>(window.get(), "cbFaxEmail")->findText("joe@example.org"), 0);
  window->done(0);
}

}  // namespace
}  // namespace qp
