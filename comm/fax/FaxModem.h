// The modem dialogue of the fax engine: sending commands, reading and
// testing response lines, the reply timer, port speeds and DTR hang-up, and
// the fax class handling (detection with "AT+FCLASS=?", the Class 2 and 2.0
// command sets, the Class 1 modulation lists).
#pragma once

#include <cstdint>
#include <string>

#include "comm/fax/FaxRecords.h"

namespace qp::comm {

// Pauses before commands (milliseconds).
inline constexpr int kCommandPauseMs = 100;
inline constexpr int kModulationPauseMs = 40;
inline constexpr int kTurnaroundPauseMs = 200;

void PauseMs(int milliseconds);

// Empties the response, clears both matchers and restarts the reply timer
// (the port's trigger and the software copy) with the reply time-out.
void ResetReplyTimer(FaxEngine& engine);
// Sends text + CR after the pause; 0 or the port's error.
int SendModemCommand(FaxEngine& engine, const std::string& text, int pauseMs = kCommandPauseMs);
int SendModulationCommand(FaxEngine& engine, const std::string& text);
int StartHdlcReceive(FaxEngine& engine);
int StartHdlcTransmit(FaxEngine& engine);

// Reads waiting characters into line: CR ends a non-empty line (true),
// other control characters are dropped, at most 129 characters are kept.
bool ReadResponseLine(FaxEngine& engine, std::string& line);
// Sends a command and waits for its answer: true for "OK", or for another
// line followed by "OK".  An "ERROR" line, in first or second place, and
// the reply time-out give false; the modem's echo of the command is
// skipped.  Waiting input is dropped on every exit.
bool ModemCommandWait(FaxEngine& engine, const std::string& text);
void DrainInput(FaxEngine& engine);
// Sends a hang-up command and reads the modem's lines up to its final
// result ("OK", "ERROR" or "NO CARRIER"), which comes after the final
// results still owed to earlier commands; then drops what waits.  So no
// answer of this call is left to be taken for the answer to a command of
// the next one, however late it comes.  False (the input dropped) when the
// reply time-out passed first or the command could not be sent.
bool HangUpCommandWait(FaxEngine& engine, const std::string& text, int owedResults);

bool ResponseIsOk(const std::string& response);
bool ResponseIsConnect(const std::string& response);
bool ResponseIsNoCarrier(const std::string& response);
bool ResponseIsError(const std::string& response);
// A line that ends a command's answer: "OK", "ERROR" or "NO CARRIER".
bool ResponseIsFinal(const std::string& response);
bool ResponseIsHangup(const ModemFaxData& modem, const std::string& response);
std::int32_t HangupCodeOf(const std::string& response);
std::string ResponseValue(const std::string& response);
std::string CleanStationId(const std::string& value);
std::string TrimText(const std::string& text);

// Moves the port to the normal (true) or the init speed.
void SwitchBaud(FaxEngine& engine, bool toNormal);
// Hangs up by DTR: flushes both buffers, DTR and RTS low for 500 ms, up
// again and 500 ms to recover.
void DropDtr(FaxEngine& engine);
// Hands a command to the modem and lets it leave the transmit buffer (for
// at most a second, then a command pause for the device), so that a
// hang-up's flush that follows cannot discard it.
void SendBeforeHangUp(FaxEngine& engine, const std::string& command);

// Class handling.
TFaxClass DetectFaxClass(FaxEngine& engine);
TFaxClass SetFaxClass(FaxEngine& engine, TFaxClass faxClass);
// The classes a "+FCLASS=?" answer value lists, as the class to use.
TFaxClass FaxClassFromList(const std::string& value);
void SetClass2Commands(ModemFaxData& modem, bool class20);
char BpsCodeChar(std::int32_t bps);
// After a Class 2/2.0 modem refused the capabilities it was given (a 9,600
// bit/s modem asked for 14,400 answers ERROR), lowers the desired rate one
// step, never below 9,600; false when it was 9,600 or less already.
bool LowerDesiredRate(ModemFaxData& modem);
// Reads the modem's transmit or receive modulations; sets the local rate
// flags and the rate index to the highest available rate.
void GetClass1Modulations(FaxEngine& engine, bool transmit);
// Marks the local rates from a "+FTM=?"/"+FRM=?" answer.
void MarkLocalRates(ModemFaxData& modem, const std::string& answer);

}  // namespace qp::comm
