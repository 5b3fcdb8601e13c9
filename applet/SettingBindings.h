// The settings window's controls and the registry values they edit: one
// table row per control with the rule by which the control is filled from
// its value and the value is written from the control, and the binder that
// applies the table to a window's widgets, found by name.
//
// Loading takes the default the server itself uses for a missing value, so
// that the window shows what the server does.  Saving writes a stored value
// only when it differs from what the control gives, and a missing one only
// once the control no longer holds what the load put there: opening and
// closing the window changes no setting.  A value whose read failed is
// never written.
#pragma once

#include <QWidget>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "applet/StoredValue.h"

namespace qp {

enum class BindRule {
  Text,             // line edit: the text / the text
  TextTrimmed,      // line edit: the text / the text trimmed
  Port,             // line edit: the text, the default when empty / trimmed
  TextNoBlanks,     // masked line edit: the text / its blanks removed, trimmed
  CheckWhen1,       // check box: checked when 1 / 1 or 0
  CheckWhen0,       // check box: checked when 0 / 0 when checked, else 1
  CheckWhenText1,   // check box: checked when "1" / "1" or "0"
  Spin,             // spin box: the number / the number
  ComboNumber,      // editable combo: the number / any whole number typed
  ComboIndex,       // combo: the item of that index / the chosen index
  ComboIndexPlus1,  // combo: the item of index value-1 / the chosen index+1
  ComboText,        // combo: the item (or edit text) / the chosen item's text
  RouteTimeout,     // slider 10-60: the number, 35 when outside / position
  RadioFirstWhen1,  // group of two radio buttons: first when 1 / 1 or 0
};

enum class BindSave {
  Window,  // by the window's save, in table order
  AtOnce,  // when the control is clicked
  DialUp,  // by the window's save, only when phone-book entries exist
  Never,   // loaded only
};

struct SettingBinding {
  const char* widget;
  const char* value;  // the name written
  BindRule rule;
  BindSave save;
  int numberDefault = 0;           // integer values: for a missing value
  const char* textDefault = "";    // string values: for a value of another type
  const char* readName = nullptr;  // read under this name when set
};

// Whether the rule keeps its value as a string (else as a REG_DWORD).
bool IsStringRule(BindRule rule);

// The table of the settings window, in the order of its save.
std::span<const SettingBinding> SettingsTable();

// What a control gives to be written.
struct BoundValue {
  bool isString = false;
  std::string text;
  int number = 0;
  bool operator==(const BoundValue&) const = default;
};

class SettingsBinder {
 public:
  SettingsBinder(QWidget* form, std::span<const SettingBinding> table);

  // Reads every value and fills its control.
  void LoadAll();
  // Reads one value again and fills its control (rows of the dial-up rule
  // are filled only when the window has phone-book entries).
  void Load(const std::string& widget);

  // Writes, in table order, the rows of the given kind that are due.  A
  // failed write raises ERegistryException: values written before it stay.
  void SaveAll(BindSave kind);
  // Writes one row if due; override replaces what its control gives.
  void Save(const std::string& widget, std::optional<BoundValue> override = std::nullopt);

  // What the control of a row gives now (nothing when it gives no value).
  std::optional<BoundValue> Current(const std::string& widget) const;
  const SettingBinding& Row(const std::string& widget) const;

 private:
  struct Slot {
    const SettingBinding* row = nullptr;
    StoredValue::State readState = StoredValue::State::Absent;
    bool storedForWrite = false;
    std::optional<BoundValue> baseline;
  };
  Slot& slot(const std::string& widget);
  const Slot& slot(const std::string& widget) const;
  void loadSlot(Slot& s);
  void saveSlot(Slot& s, std::optional<BoundValue> value);
  QWidget* control(const SettingBinding& row) const;

  QWidget* form_;
  std::vector<Slot> slots_;
};

}  // namespace qp
