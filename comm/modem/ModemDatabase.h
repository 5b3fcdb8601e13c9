// The modem database: the INI record database with the fields of a modem
// record, and the conversions between a stored record, the database's
// intermediate record and the modem record the modem component takes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/modem/IniDatabase.h"

namespace qp::comm {

inline constexpr int kModemNameLength = 31;
inline constexpr int kCmdStringLength = 41;     // TCmdString
inline constexpr int kRspStringLength = 21;     // TRspString
inline constexpr int kTagStringLength = 21;     // TTagString
inline constexpr int kConfigStringLength = 255;  // TConfigString
inline constexpr int kMaxModemTags = 5;
inline constexpr int kDefaultModemBaud = 2400;

// The fields of a stored modem record, in order (index field first).
enum ModemField {
  mfName, mfInitCmd, mfDialCmd, mfDialTerm, mfDialCancel, mfHangupCmd, mfConfigCmd, mfAnswerCmd,
  mfOkMsg, mfConnectMsg, mfBusyMsg, mfVoiceMsg, mfNoCarrierMsg, mfNoDialToneMsg, mfErrorMsg,
  mfRingMsg, mfErrorCheckTags, mfCompressTags, mfLockDTE, mfDefaultBaud, kModemFieldCount
};

struct ModemFieldInfo {
  const char* key;
  int maxChars;
};
extern const std::array<ModemFieldInfo, kModemFieldCount> kModemFields;

using TTagList = std::array<std::string, kMaxModemTags>;

// The name, commands and responses, alike in both forms of a modem record.
struct ModemRecordStrings {
  std::string Name;
  std::string InitCmd, DialCmd, DialTerm, DialCancel, HangupCmd;
  std::string ConfigCmd;
  std::string AnswerCmd;
  std::string OkMsg, ConnectMsg, BusyMsg, VoiceMsg, NoCarrierMsg, NoDialToneMsg, ErrorMsg, RingMsg;
};

// The modem record handed to the modem component.
struct TModemRecord : ModemRecordStrings {
  std::uint16_t ErrorTagCount = 0;
  TTagList ErrorTags;
  std::uint16_t CompressTagCount = 0;
  TTagList CompressTags;
  bool LockDTE = false;
  std::int32_t DefaultBaud = 0;
};

// The database's intermediate form of a modem record: 32-bit counts and a
// 32-bit LockDTE (-1 true, 0 false).
struct ModemDbRecord : ModemRecordStrings {
  std::int32_t ErrorTagCount = 0;
  TTagList ErrorTags;
  std::int32_t CompressTagCount = 0;
  TTagList CompressTags;
  std::int32_t LockDTE = 0;
  std::int32_t DefaultBaud = 0;
};

// The record written into "Defaults" when a missing file is created.
IniRecord DefaultModemIniRecord();

// Makes the database with the modem fields and prepares it with the
// default modem record; on any error nothing is kept and the code returned.
int ModemDbOpen(const std::string& fileName, std::unique_ptr<IniDatabase>& db);
void ModemDbClose(std::unique_ptr<IniDatabase>& db);
// Reads the stored record of name and converts it.
int ModemDbGetModem(const IniDatabase& db, const std::string& name, ModemDbRecord& record);

// Splits at commas into at most five tags, each cut to 21 characters;
// returns the number of tags found (0 for an empty text).
int ModemDbParseTags(const std::string& text, TTagList& tags);
// True for "TRUE", "YES", "ON" or "1" in any letter case (and shorter
// than 6 characters).
bool ModemDbTextToBool(const std::string& text);

ModemDbRecord ModemDbRecordFromStored(const IniRecord& stored);
TModemRecord ModemRecordFromDb(const ModemDbRecord& record);
ModemDbRecord ModemDbRecordFromModem(const TModemRecord& record);

}  // namespace qp::comm
