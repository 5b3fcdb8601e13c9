// The settings table and its binder.  Each rule knows how to put a stored
// value into its kind of control and how to take the value to write back
// out of it; the binder remembers, per row, whether the value was stored,
// whether its read failed, and what the control gave right after loading.
#include "applet/SettingBindings.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <stdexcept>

#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "platform/AsciiText.h"

namespace qp {
namespace {

std::string Trim(const std::string& text) { return std::string(TrimAscii(text)); }

using R = BindRule;
using S = BindSave;

// The slider shows only 10 to 60: a stored 90 puts it at 35, and because the baseline is then 35,
// a later save writes 35 over the stored 90.
constexpr int kRouteTimeoutMin = 10;
constexpr int kRouteTimeoutMax = 60;
constexpr int kRouteTimeoutShown = 35;

// In the order of the window's save.
const SettingBinding kTable[] = {
    {"cbLeaveMailOnISPPOPServer", "Delete mail after read", R::CheckWhen0, S::Window, 1},
    {"cbDirectSend", "ISP Direct MX", R::CheckWhen1, S::Window, 0},
    {"cbPOPAtStartup", "POP Server On", R::CheckWhen1, S::Window, 1},
    {"cbSMTPAtStartup", "SMTP Server On", R::CheckWhen1, S::Window, 1},
    {"cbISPAtStartup", "ISP Server On", R::CheckWhen1, S::Window, 1},
    {"cbAliasedOn", "Dispatch aliases", R::CheckWhen1, S::Window, 1},
    {"cbSundayOn", "Su", R::CheckWhen0, S::Window, 1},
    {"cbMondayOn", "M", R::CheckWhen0, S::Window, 1},
    {"cbTuesdayOn", "Tu", R::CheckWhen0, S::Window, 1},
    {"cbWednesdayOn", "W", R::CheckWhen0, S::Window, 1},
    {"cbThursdayOn", "Th", R::CheckWhen0, S::Window, 1},
    {"cbFridayOn", "F", R::CheckWhen0, S::Window, 1},
    {"cbSaturdayOn", "Sa", R::CheckWhen0, S::Window, 1},
    {"SeCxFreqHour", "SeCxFreqHour", R::Spin, S::Window, 0},
    {"seCxFreqMin", "SeCxFreqMin", R::Spin, S::Window, 0},
    {"seCxFreqSec", "SeCxFreqSec", R::Spin, S::Window, 0},
    {"seStartTimeHour", "seStartTimeHour", R::Spin, S::Window, 0},
    {"SeStartTimeMin", "seStartTimeMin", R::Spin, S::Window, 0},
    {"seStartTimeSec", "seStartTimeSec", R::Spin, S::Window, 1},
    {"seEndTimeHour", "seEndTimeHour", R::Spin, S::Window, 23},
    {"seEndTimeMin", "seEndTimeMin", R::Spin, S::Window, 59},
    {"seEndTimeSec", "seEndTimeSec", R::Spin, S::Window, 59},
    {"tbRouterTimeOut", "Route to timeout", R::RouteTimeout, S::Window, 55},
    {"edRouteToServer", "SMTP Server to route mail to", R::Text, S::Window},
    {"edRouteOnlyIfContains", "Only Domain to route mail to", R::Text, S::Window},
    {"edPOPServer", "POP Host", R::TextTrimmed, S::Window},
    {"edPOPServer2", "POP Host 2", R::TextTrimmed, S::Window},
    {"edSMTPServer", "SMTP Host", R::TextTrimmed, S::Window},
    {"edDomNameIP", "Name Server IP", R::TextNoBlanks, S::Window, 0, kDefaultNameServer},
    {"edPOPPort", "POP Listener Port", R::Port, S::Window, 0, "110"},
    {"edSMTPPort", "SMTP Listener Port", R::Port, S::Window, 0, "25"},
    {"edPostOfficePath", "Data Path", R::Text, S::Window, 0, "", "Data PATH"},
    {"edDefaultDomainName", "Local Domain Name", R::Text, S::Window},
    {"cbFaxPlaySound", "Fax Play Sound", R::CheckWhen1, S::Window, 0},
    {"cbFaxAutoPrint", "Fax Auto Print", R::CheckWhen1, S::Window, 0},
    {"cbInFaxServerOn", "In Fax Server On", R::CheckWhen1, S::Window, 0},
    {"cbFaxRings", "Fax No Ring Answer", R::ComboIndexPlus1, S::Window, 1},
    {"cbFaxPort", "Fax Port", R::ComboIndex, S::Window, 0},
    {"cbFaxRedial", "Fax Redial Per Session", R::ComboIndexPlus1, S::Window, 0},
    {"cbFaxRetry", "Fax Retry Sessions", R::ComboIndex, S::Window, 0},
    {"cbFaxBlindDial", "Fax Blind Dial", R::CheckWhen1, S::Window, 0, "", "Fax Blind Dial On"},
    {"cbMaxMsgSize", "MAX ISP MSG SIZE", R::ComboNumber, S::Window, 0},
    // The dial-up values, in the order of their save.
    {"cbRASEntries", "Entry", R::ComboText, S::DialUp},
    {"edRASPassword", "Password", R::Text, S::DialUp},
    {"edRASLogin", "RASUser", R::Text, S::DialUp},
    {"edRASDomain", "RASDomain", R::Text, S::DialUp},
    {"gbRASActive", "Active", R::RadioFirstWhen1, S::DialUp, 0},
    // Written when their box is clicked.
    {"cbRouteToSMTPServer", "Route to other SMTP Server", R::CheckWhenText1, S::AtOnce, 0, "0"},
    {"cbStripDomName", "Remote SMTP No Qualified Domain", R::CheckWhenText1, S::AtOnce, 0, "0"},
    {"cbLogISPWin", "Log to windows ISP", R::CheckWhenText1, S::AtOnce, 0, "0"},
    {"cbLogSMTPWin", "Log to windows SMTP", R::CheckWhenText1, S::AtOnce, 0, "0"},
    {"cbLogPOPWin", "Log to windows POP", R::CheckWhenText1, S::AtOnce, 0, "0"},
    {"cbLogISPFile", "ISP Log To File", R::CheckWhen1, S::AtOnce, 0},
    {"cbLogSMTPFile", "SMTP Log To File", R::CheckWhen1, S::AtOnce, 0},
    {"cbLogPOPFile", "POP Log To File", R::CheckWhen1, S::AtOnce, 0},
    // Shown, never written by the window.
    {"cbFaxEmail", "Incoming Fax Email", R::ComboText, S::Never, 0, "defaultuser"},
    {"edFaxStationID", "Fax Station ID", R::Text, S::Never},
    {"cbFaxDialPrefix", "Fax Dial Prefix", R::ComboText, S::Never},
    {"cbModemList", "Fax Modem Type", R::ComboText, S::Never},
    {"edModemInit", "Fax Modem Init", R::Text, S::Never},
    {"edModemConfig", "Fax Modem Config", R::Text, S::Never},
    {"edFaxSoundFile", "Fax Sound File", R::Text, S::Never},
    {"edFaxMailServer", "Fax Mail Server Address", R::Text, S::Never, 0, "127.0.0.1"},
};

// The value a stored entry gives the control: the server's reading of it.
BoundValue loadedValue(const SettingBinding& row, const StoredValue& stored) {
  BoundValue value;
  value.isString = IsStringRule(row.rule);
  if (!value.isString) {
    // A numeric rule takes the stored number only when the entry holds one; a missing entry, a
    // failed read or a string entry all give numberDefault.
    value.number = stored.isNumber() ? static_cast<int>(stored.number) : row.numberDefault;
    return value;
  }
  // A missing string reads as empty; one of another type as the default.
  if (stored.isString()) value.text = stored.text;
  else if (stored.state == StoredValue::State::Present) value.text = row.textDefault;
  // A port also falls back to its default when its text is empty, so a missing or empty POP port
  // shows "110".
  if (row.rule == R::Port && value.text.empty()) value.text = row.textDefault;
  return value;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string removeBlanks(const QString& text) {
  std::string result = text.toStdString();
  result.erase(std::remove(result.begin(), result.end(), ' '), result.end());
  return Trim(result);
}

// A text of decimal digits that fits an integer.
std::optional<int> wholeNumber(const std::string& text) {
  std::string trimmed = Trim(text);
  // Nine digits at most keeps std::stoi inside int: "999999999" is taken, while a ten-digit text,
  // a sign or an inner space gives no value.
  if (trimmed.empty() || trimmed.size() > 9) return std::nullopt;
  if (!std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(trimmed);
}

QRadioButton* radioAt(QWidget* group, int index) {
  // Direct children are searched first; when fewer than two radio buttons are direct children, all
  // descendants are searched instead. An index past the end gives nullptr.
  auto buttons = group->findChildren<QRadioButton*>(QString(), Qt::FindDirectChildrenOnly);
  if (buttons.size() < 2) buttons = group->findChildren<QRadioButton*>();
  return index < buttons.size() ? buttons[index] : nullptr;
}

void selectComboText(QComboBox* combo, const std::string& text) {
  // An editable combo shows the text even when no item matches; a fixed one selects the item equal
  // to it case-sensitively, or nothing (index -1) when none is.
  if (combo->isEditable()) {
    combo->setEditText(qs(text));
    return;
  }
  combo->setCurrentIndex(combo->findText(qs(text), Qt::MatchFixedString | Qt::MatchCaseSensitive));
}

// Each static_cast relies on the table: the control named by a row must be of the type its rule
// expects, and fill does not check it.
void fill(QWidget* widget, BindRule rule, const BoundValue& value) {
  switch (rule) {
    case R::Text:
    case R::TextTrimmed:
    case R::Port:
    case R::TextNoBlanks: static_cast<QLineEdit*>(widget)->setText(qs(value.text)); return;
    case R::CheckWhen1: static_cast<QCheckBox*>(widget)->setChecked(value.number == 1); return;
    case R::CheckWhen0: static_cast<QCheckBox*>(widget)->setChecked(value.number == 0); return;
    case R::CheckWhenText1: static_cast<QCheckBox*>(widget)->setChecked(value.text == "1"); return;
    case R::Spin: static_cast<QSpinBox*>(widget)->setValue(value.number); return;
    case R::ComboNumber:
      static_cast<QComboBox*>(widget)->setEditText(QString::number(value.number));
      return;
    case R::ComboIndex: {
      auto* combo = static_cast<QComboBox*>(widget);
      // A stored index outside the items clears the selection, which take then reports as no
      // value, so that row is not saved.
      combo->setCurrentIndex(value.number >= 0 && value.number < combo->count() ? value.number : -1);
      return;
    }
    case R::ComboIndexPlus1: {
      auto* combo = static_cast<QComboBox*>(widget);
      // Stored numbers count from 1 here: a stored 3 selects the third item (index 2), and 0 or
      // less clears the selection.
      int index = value.number - 1;
      combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
      return;
    }
    case R::ComboText: selectComboText(static_cast<QComboBox*>(widget), value.text); return;
    case R::RouteTimeout: {
      bool inside = value.number >= kRouteTimeoutMin && value.number <= kRouteTimeoutMax;
      static_cast<QSlider*>(widget)->setValue(inside ? value.number : kRouteTimeoutShown);
      return;
    }
    case R::RadioFirstWhen1: {
      // A stored 1 checks the first radio button; any other value checks the second.
      if (QRadioButton* button = radioAt(widget, value.number == 1 ? 0 : 1)) button->setChecked(true);
      return;
    }
  }
}

// Gives the value to write, or nothing when the control holds none: a ComboNumber text that is not
// a whole number, an index combo with no selection, or a fixed ComboText with nothing chosen.
std::optional<BoundValue> take(QWidget* widget, BindRule rule) {
  auto text = [](std::string t) { return BoundValue{true, std::move(t), 0}; };
  auto number = [](int n) { return BoundValue{false, {}, n}; };
  switch (rule) {
    case R::Text: return text(static_cast<QLineEdit*>(widget)->text().toStdString());
    case R::TextTrimmed:
    case R::Port: return text(Trim(static_cast<QLineEdit*>(widget)->text().toStdString()));
    case R::TextNoBlanks: return text(removeBlanks(static_cast<QLineEdit*>(widget)->text()));
    case R::CheckWhen1: return number(static_cast<QCheckBox*>(widget)->isChecked() ? 1 : 0);
    // The inverse of CheckWhen1: a checked box writes 0, so a stored 1 shows the box clear.
    case R::CheckWhen0: return number(static_cast<QCheckBox*>(widget)->isChecked() ? 0 : 1);
    case R::CheckWhenText1: return text(static_cast<QCheckBox*>(widget)->isChecked() ? "1" : "0");
    case R::Spin: return number(static_cast<QSpinBox*>(widget)->value());
    case R::ComboNumber: {
      auto typed = wholeNumber(static_cast<QComboBox*>(widget)->currentText().toStdString());
      if (!typed) return std::nullopt;
      return number(*typed);
    }
    case R::ComboIndex:
    case R::ComboIndexPlus1: {
      int index = static_cast<QComboBox*>(widget)->currentIndex();
      if (index < 0) return std::nullopt;
      // ComboIndexPlus1 writes the position counted from 1: the third item writes 3.
      return number(rule == R::ComboIndex ? index : index + 1);
    }
    case R::ComboText: {
      auto* combo = static_cast<QComboBox*>(widget);
      if (!combo->isEditable() && combo->currentIndex() < 0) return std::nullopt;
      return text(combo->currentText().toStdString());
    }
    case R::RouteTimeout: return number(static_cast<QSlider*>(widget)->value());
    case R::RadioFirstWhen1: {
      QRadioButton* first = radioAt(widget, 0);
      return number(first && first->isChecked() ? 1 : 0);
    }
  }
  return std::nullopt;
}

}  // namespace

// These rules store registry strings; CheckWhenText1 keeps "1" or "0" as text, where CheckWhen1
// keeps a number.
bool IsStringRule(BindRule rule) {
  switch (rule) {
    case R::Text:
    case R::TextTrimmed:
    case R::Port:
    case R::TextNoBlanks:
    case R::CheckWhenText1:
    case R::ComboText: return true;
    default: return false;
  }
}

std::span<const SettingBinding> SettingsTable() { return kTable; }

// Every control is looked up here, so a control missing from the window raises std::logic_error at
// construction rather than at load or save. Slots point into table, which must outlive the binder.
SettingsBinder::SettingsBinder(QWidget* form, std::span<const SettingBinding> table) : form_(form) {
  for (const SettingBinding& row : table) {
    Slot s;
    s.row = &row;
    slots_.push_back(s);
    control(row);  // every control of the table exists
  }
}

QWidget* SettingsBinder::control(const SettingBinding& row) const {
  QWidget* widget = form_->findChild<QWidget*>(row.widget);
  if (!widget) throw std::logic_error(std::string("the window has no control ") + row.widget);
  return widget;
}

SettingsBinder::Slot& SettingsBinder::slot(const std::string& widget) {
  // The non-const lookup reuses the const one; casting the result back is allowed because the
  // binder itself is not const here.
  return const_cast<Slot&>(std::as_const(*this).slot(widget));
}

const SettingsBinder::Slot& SettingsBinder::slot(const std::string& widget) const {
  // A linear search by control name; the first row that matches wins, and an unbound name raises
  // std::logic_error.
  for (const Slot& s : slots_)
    if (widget == s.row->widget) return s;
  throw std::logic_error("no setting is bound to " + widget);
}

const SettingBinding& SettingsBinder::Row(const std::string& widget) const { return *slot(widget).row; }

void SettingsBinder::loadSlot(Slot& s) {
  const SettingBinding& row = *s.row;
  // With readName set, the value is read under that name but written under row.value, so
  // storedForWrite is asked of the write name separately.
  StoredValue stored = ReadStoredValue(row.readName ? row.readName : row.value);
  s.readState = stored.state;
  s.storedForWrite = stored.state == StoredValue::State::Present;
  if (row.readName) s.storedForWrite = ReadStoredValue(row.value).state == StoredValue::State::Present;
  QWidget* widget = control(row);
  {
    // Filling a control is no click of the administrator.
    QSignalBlocker block(widget);
    fill(widget, row.rule, loadedValue(row, stored));
  }
  // The baseline is what the control gives back after filling, which can differ from the stored
  // value: a clamped slider or a cleared combo selection.
  s.baseline = take(widget, row.rule);
}

void SettingsBinder::LoadAll() {
  for (Slot& s : slots_) loadSlot(s);
}

void SettingsBinder::Load(const std::string& widget) { loadSlot(slot(widget)); }

std::optional<BoundValue> SettingsBinder::Current(const std::string& widget) const {
  const Slot& s = slot(widget);
  return take(control(*s.row), s.row->rule);
}

namespace {

// Whether the registry holds exactly this value already.
bool storedAlready(const std::string& name, const BoundValue& value) {
  StoredValue stored = ReadStoredValue(name);
  // The type must match as well: a number stored as a string counts as different, so it is
  // rewritten in the rule's own type.
  if (value.isString) return stored.isString() && stored.text == value.text;
  return stored.isNumber() && static_cast<int>(stored.number) == value.number;
}

}  // namespace

void SettingsBinder::saveSlot(Slot& s, std::optional<BoundValue> value) {
  // A row whose read failed is never written, so a read failure cannot put a default over the
  // entry.
  if (!value || s.readState == StoredValue::State::Failed) return;
  // A value not stored before is written only once the administrator has
  // changed what the window showed; a stored one when it differs.
  if (!s.storedForWrite && value == s.baseline) return;
  // The registry is read again at save time, so a stored entry changed elsewhere since loading is
  // still overwritten when it differs.
  if (s.storedForWrite && storedAlready(s.row->value, *value)) return;
  if (value->isString) RegWriteString("Server", s.row->value, value->text);
  else RegWriteInteger("Server", s.row->value, value->number);
  // After one write the entry counts as stored, so later saves of the same row compare with the
  // registry instead of the baseline.
  s.storedForWrite = true;
}

void SettingsBinder::SaveAll(BindSave kind) {
  // Only rows of the given save kind are written, each with the value its control holds now.
  for (Slot& s : slots_)
    if (s.row->save == kind) saveSlot(s, take(control(*s.row), s.row->rule));
}

void SettingsBinder::Save(const std::string& widget, std::optional<BoundValue> override) {
  Slot& s = slot(widget);
  // An override is written in place of the control's own value, under the same rules of when a
  // write happens.
  saveSlot(s, override ? override : take(control(*s.row), s.row->rule));
}

}  // namespace qp
