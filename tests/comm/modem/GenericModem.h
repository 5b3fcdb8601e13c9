// The commands and responses of a generic Hayes modem, shared by the modem
// tests; every string differs from every other, so a field copied into the
// wrong place shows.
#pragma once

#include "comm/modem/ModemDatabase.h"

namespace qp::comm::test {

inline void FillGenericModem(ModemRecordStrings& r) {
  r.Name = "Generic";
  r.InitCmd = "ATZ^M";
  r.DialCmd = "ATDT";
  r.DialTerm = "^M";
  r.DialCancel = "~^M";
  r.HangupCmd = "+++~~~ATH0^M";
  r.ConfigCmd = "ATE1Q0X1V1^M";
  r.AnswerCmd = "ATA^M";
  r.OkMsg = "OK";
  r.ConnectMsg = "CONNECT";
  r.BusyMsg = "BUSY";
  r.VoiceMsg = "VOICE";
  r.NoCarrierMsg = "NO CARRIER";
  r.NoDialToneMsg = "NO DIALTONE";
  r.ErrorMsg = "ERROR";
  r.RingMsg = "RING";
}

}  // namespace qp::comm::test
