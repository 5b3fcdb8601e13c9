// The modem database over the INI record database: its field list, its
// default record and the conversions of a stored record.
#include "comm/modem/ModemDatabase.h"

#include <algorithm>
#include <charconv>

#include "comm/core/ErrorCodes.h"
#include "platform/AsciiText.h"

namespace qp::comm {

// Entries follow ModemField order. maxChars excludes the terminating zero, which
// iAddIniStringField adds, and it also bounds the cut in copyStringsCut.
const std::array<ModemFieldInfo, kModemFieldCount> kModemFields = {{
    {"Name", kModemNameLength},
    {"InitCmd", kCmdStringLength},
    {"DialCmd", kCmdStringLength},
    {"DialTerm", kCmdStringLength},
    {"DialCancel", kCmdStringLength},
    {"HangupCmd", kCmdStringLength},
    {"ConfigCmd", kConfigStringLength},
    {"AnswerCmd", kCmdStringLength},
    {"OkMsg", kRspStringLength},
    {"ConnectMsg", kRspStringLength},
    {"BusyMsg", kRspStringLength},
    {"VoiceMsg", kRspStringLength},
    {"NoCarrierMsg", kRspStringLength},
    {"NoDialToneMsg", kRspStringLength},
    {"ErrorMsg", kRspStringLength},
    {"RingMsg", kRspStringLength},
    {"ErrorCheckTags", 105},
    {"CompressTags", 105},
    {"LockDTE", 5},
    {"DefaultBaud", 7},
}};

namespace {

std::string cut(const std::string& text, int length) {
  return text.substr(0, std::min(text.size(), static_cast<size_t>(length)));
}

// A whole text read as a signed decimal 32-bit number.
bool readDecimal(const std::string& text, std::int32_t& value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes no leading "+", so it is skipped here. "+9600" gives 9600, while "",
  // "+", "9600 " or "96k" fail.
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last;
}

// The strings in field order.
std::array<std::string ModemRecordStrings::*, mfRingMsg + 1> stringMembers() {
  using R = ModemRecordStrings;
  // Indexed by ModemField, so the order must match the enum from mfName to mfRingMsg.
  return {&R::Name,         &R::InitCmd,       &R::DialCmd,   &R::DialTerm,  &R::DialCancel,
          &R::HangupCmd,    &R::ConfigCmd,     &R::AnswerCmd, &R::OkMsg,     &R::ConnectMsg,
          &R::BusyMsg,      &R::VoiceMsg,      &R::NoCarrierMsg, &R::NoDialToneMsg,
          &R::ErrorMsg,     &R::RingMsg};
}

// Each string cut to the length of its field.
void copyStringsCut(const ModemRecordStrings& from, ModemRecordStrings& to) {
  const auto members = stringMembers();
  for (int i = mfName; i <= mfRingMsg; ++i)
    to.*members[i] = cut(from.*members[i], kModemFields[i].maxChars);
}

void copyTags(int count, const TTagList& from, TTagList& to) {
  // Counts outside 0 to 5 are clamped, and tags past the count keep what the target already holds.
  for (int i = 0; i < std::clamp(count, 0, kMaxModemTags); ++i)
    to[i] = cut(from[i], kTagStringLength);
}

}  // namespace

IniRecord DefaultModemIniRecord() {
  IniRecord record(kModemFieldCount);
  // Index-aligned with ModemField. The empty Name is never written, since the index field gets no
  // default line, and the empty tag texts parse to no tags.
  const char* const texts[kModemFieldCount] = {
      "",          "ATZ^M",      "ATD",        "^M",    "^M",       "+++~~~ATH0^M", "ATE1Q0X1V1^M",
      "ATA^M",     "OK",         "CONNECT",    "BUSY",  "VOICE",    "NO CARRIER",   "NO DIAL",
      "ERROR",     "RING",       "",           "",      "TRUE",     "2400"};
  for (int i = 0; i < kModemFieldCount; ++i) record[i].text = texts[i];
  return record;
}

int ModemDbOpen(const std::string& fileName, std::unique_ptr<IniDatabase>& db) {
  auto opened = iNewIniDatabase(fileName);
  // Name is the index field, so modem names are the record keys.
  for (int i = 0; i < kModemFieldCount; ++i)
    if (int rc = iAddIniStringField(*opened, kModemFields[i].key, kModemFields[i].maxChars,
                                    i == mfName);
        rc < 0)
      return rc;
  const IniRecord defaults = DefaultModemIniRecord();
  // On failure opened is freed here and db keeps what it held.
  if (int rc = iPrepareIniDatabase(*opened, &defaults); rc < 0) return rc;
  db = std::move(opened);
  return ecOK;
}

void ModemDbClose(std::unique_ptr<IniDatabase>& db) { db.reset(); }

int ModemDbGetModem(const IniDatabase& db, const std::string& name, ModemDbRecord& record) {
  // Cleared first so a failed read leaves an empty record, not stale values.
  record = ModemDbRecord{};
  IniRecord stored;
  if (int rc = iReadIniRecord(db, name, stored); rc < 0) return rc;
  record = ModemDbRecordFromStored(stored);
  return ecOK;
}

int ModemDbParseTags(const std::string& text, TTagList& tags) {
  tags = TTagList{};
  if (text.empty()) return 0;
  int count = 0;
  size_t start = 0;
  while (count < kMaxModemTags) {
    const size_t comma = text.find(',', start);
    // When no comma follows, comma - start reaches past the end and substr takes the rest.
    // "V42,MNP" gives "V42", "MNP" and 2; "a," gives "a", "" and 2; a sixth tag is dropped because
    // the loop stops at five.
    tags[count++] = cut(text.substr(start, comma - start), kTagStringLength);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return count;
}

bool ModemDbTextToBool(const std::string& text) {
  // Six characters or more is false at once; shorter text must match a word exactly, so " yes" is
  // false.
  if (text.size() >= 6) return false;
  const std::string upper = qp::AsciiUpper(text);
  return upper == "TRUE" || upper == "YES" || upper == "ON" || upper == "1";
}

ModemDbRecord ModemDbRecordFromStored(const IniRecord& stored) {
  ModemDbRecord record;
  const auto members = stringMembers();
  // stored must hold at least kModemFieldCount values, as iReadIniRecord gives for this database.
  for (int i = mfName; i <= mfRingMsg; ++i) record.*members[i] = stored[i].text;
  record.ErrorTagCount = ModemDbParseTags(stored[mfErrorCheckTags].text, record.ErrorTags);
  record.CompressTagCount = ModemDbParseTags(stored[mfCompressTags].text, record.CompressTags);
  record.LockDTE = ModemDbTextToBool(stored[mfLockDTE].text) ? -1 : 0;
  // A baud text that is not wholly a decimal number, such as an empty line, falls back to 2400.
  if (!readDecimal(stored[mfDefaultBaud].text, record.DefaultBaud))
    record.DefaultBaud = kDefaultModemBaud;
  return record;
}

TModemRecord ModemRecordFromDb(const ModemDbRecord& record) {
  TModemRecord out;
  copyStringsCut(record, out);
  // Counts are clamped to 0..5 before narrowing to 16 bits, so a negative or large count cannot
  // wrap.
  out.ErrorTagCount = static_cast<std::uint16_t>(std::clamp(record.ErrorTagCount, 0, kMaxModemTags));
  copyTags(out.ErrorTagCount, record.ErrorTags, out.ErrorTags);
  out.CompressTagCount =
      static_cast<std::uint16_t>(std::clamp(record.CompressTagCount, 0, kMaxModemTags));
  copyTags(out.CompressTagCount, record.CompressTags, out.CompressTags);
  out.LockDTE = record.LockDTE != 0;
  out.DefaultBaud = record.DefaultBaud;
  return out;
}

ModemDbRecord ModemDbRecordFromModem(const TModemRecord& record) {
  ModemDbRecord out;
  copyStringsCut(record, out);
  // The source counts are unsigned, so only the upper bound of 5 is applied.
  out.ErrorTagCount = std::min<int>(record.ErrorTagCount, kMaxModemTags);
  copyTags(out.ErrorTagCount, record.ErrorTags, out.ErrorTags);
  out.CompressTagCount = std::min<int>(record.CompressTagCount, kMaxModemTags);
  copyTags(out.CompressTagCount, record.CompressTags, out.CompressTags);
  out.LockDTE = record.LockDTE ? -1 : 0;
  out.DefaultBaud = record.DefaultBaud;
  return out;
}

}  // namespace qp::comm
