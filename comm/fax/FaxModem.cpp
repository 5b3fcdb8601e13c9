// The modem dialogue of the fax engine.
#include "comm/fax/FaxModem.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxCapabilities.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

// Zero or negative durations return at once.
void PauseMs(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Both matchers restart from index 0, so a partial match of an earlier answer cannot complete on
// new characters.
void ResetReplyTimer(FaxEngine& engine) {
  ModemFaxData& modem = *engine.Modem;
  modem.Response.clear();
  modem.LineMatch.Index = 0;
  modem.FrameMatch.Index = 0;
  // The port trigger is armed only with a port and a positive trigger; the software timer is
  // always started.
  if (engine.Fax->Port && engine.Fax->ReplyTrigger > 0)
    engine.Fax->Port->SetTimerTrigger(engine.Fax->ReplyTrigger, modem.ReplyTimeout, true);
  StartTickTimer(modem.ReplyTimer, modem.ReplyTimeout);
}

// Without a port nothing is sent. The first negative PutChar ends the call with that code, and the
// reply timer is then not restarted.
int SendModemCommand(FaxEngine& engine, const std::string& text, int pauseMs) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  if (!port) return ecBadArgument;
  PauseMs(pauseMs);
  for (char c : text + "\r") {
    int rc = port->PutChar(c);
    if (rc < 0) return rc;
  }
  // The time-out counts from the end of the command, not from its first character.
  ResetReplyTimer(engine);
  return 0;
}

int SendModulationCommand(FaxEngine& engine, const std::string& text) {
  return SendModemCommand(engine, text, kModulationPauseMs);
}

int StartHdlcReceive(FaxEngine& engine) {
  return SendModemCommand(engine, "AT+FRH=3", kModulationPauseMs);
}

int StartHdlcTransmit(FaxEngine& engine) {
  return SendModemCommand(engine, "AT+FTH=3", kModulationPauseMs);
}

// The line survives between calls, so a partly read line is continued later. A CR on an empty line
// is skipped, and LF is dropped as a control character. For example, "\r\nOK\r\n" yields "OK" at
// the second CR. Past 129 characters the oldest one is dropped.
bool ReadResponseLine(FaxEngine& engine, std::string& line) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  char c = 0;
  while (port && port->CharReady() && port->GetChar(c) == 0) {
    if (c == '\r') {
      if (!line.empty()) return true;
      continue;
    }
    if (static_cast<unsigned char>(c) < 32) continue;
    if (line.size() >= 129) line.erase(0, 1);
    line += c;
  }
  return false;
}

void DrainInput(FaxEngine& engine) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  char c = 0;
  while (port && port->CharReady() && port->GetChar(c) == 0) {
  }
}

namespace {

// Waits for one complete line other than the echo of command; false when
// the reply timer expires first.
bool WaitLine(FaxEngine& engine, const std::string& command, std::string& line) {
  // Lines equal to the trimmed command are the modem's echo and are read past. While waiting, one
  // message is pumped and 5 ms pass per round.
  for (;;) {
    line.clear();
    for (;;) {
      if (ReadResponseLine(engine, line)) break;
      if (TickTimerExpired(engine.Modem->ReplyTimer)) return false;
      PumpOneMessage();
      PauseMs(5);
    }
    if (TrimText(line) != command) return true;
  }
}

// Marks the port's dispatch as busy and saves the earlier state. The destructor restores that
// state, so nested scopes (DetectFaxClass calling ModemCommandWait) end in the state the outer
// scope found.
class DispatchBusyScope {
 public:
  explicit DispatchBusyScope(TQkBaseDispatcher* port) : port_(port) {
    if (port_) port_->SetDispatchBusy(true, previous_);
  }
  ~DispatchBusyScope() {
    bool ignored = false;
    if (port_) port_->SetDispatchBusy(previous_, ignored);
  }
  DispatchBusyScope(const DispatchBusyScope&) = delete;
  DispatchBusyScope& operator=(const DispatchBusyScope&) = delete;

 private:
  TQkBaseDispatcher* port_;
  bool previous_ = false;
};

}  // namespace

bool ModemCommandWait(FaxEngine& engine, const std::string& text) {
  if (SendModemCommand(engine, text) != 0) return false;
  DispatchBusyScope busy(engine.Fax->Port);
  std::string line;
  // The busy scope starts only after the command is out. The answer's first line decides whether a
  // second line is awaited.
  bool good = WaitLine(engine, text, line) && !ResponseIsError(line);
  if (good && !ResponseIsOk(line)) {
    // An information line: the command's answer is the line after it, and
    // only "OK" there makes it a success.
    engine.Modem->Response = line;
    std::string second;
    good = WaitLine(engine, text, second) && !ResponseIsError(second);
  } else if (good) {
    // Response keeps the first line even when a second follows. Callers such as DetectFaxClass
    // therefore read the value from it and not from the closing "OK".
    engine.Modem->Response = line;
  }
  // Drains on every path, so late characters are not taken for the answer to the next command.
  DrainInput(engine);
  return good;
}

bool HangUpCommandWait(FaxEngine& engine, const std::string& text, int owedResults) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  if (!port) return false;
  bool answered = SendModemCommand(engine, text) == 0;
  std::string line;  // a line read in part is read on in the next round
  // Counts this command's final result plus the owed ones. With owedResults 1, two final lines
  // must arrive. The line is cleared only once complete, so a partial line continues in the next
  // round. A failed send skips the loop.
  for (int results = owedResults + 1; answered && results > 0;) {
    if (ReadResponseLine(engine, line)) {
      if (ResponseIsFinal(line)) --results;
      line.clear();
    } else if (TickTimerExpired(engine.Modem->ReplyTimer)) {
      answered = false;
    } else {
      // The state procedures run on the port's dispatch thread, the one
      // that reads the device: the answer is read in here.
      port->ReadWhileHandling();
      PauseMs(5);
    }
  }
  // The input is flushed on success, time-out and failed send alike.
  port->FlushInBuffer();
  return answered;
}

// Unlike the string overload used by the state steps, an empty pattern matches here.
static bool Contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

bool ResponseIsOk(const std::string& response) { return Contains(response, "OK"); }
bool ResponseIsConnect(const std::string& response) { return Contains(response, "CONNECT"); }
// Matching "RRIER" takes "NO CARRIER" as final; "CONNECT" is not a final result.
bool ResponseIsNoCarrier(const std::string& response) { return Contains(response, "RRIER"); }
bool ResponseIsError(const std::string& response) { return Contains(response, "ERROR"); }
bool ResponseIsFinal(const std::string& response) {
  return ResponseIsOk(response) || ResponseIsError(response) || ResponseIsNoCarrier(response);
}

// The tag comes from SetClass2Commands; while it is empty, no line is a hang-up.
bool ResponseIsHangup(const ModemFaxData& modem, const std::string& response) {
  const std::string& tag = modem.Class2[c2HangupTag];
  return !tag.empty() && response.find(tag) != std::string::npos;
}

// Every byte up to and including a space is stripped at both ends, control characters too; an
// all-blank text gives "".
std::string TrimText(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

// Reads at most three characters after the first colon, trimmed, as far as the digits go. For
// example, "+FHNG: 50" gives " 50", then "50", then 50. Without a colon the result is 0.
std::int32_t HangupCodeOf(const std::string& response) {
  std::size_t colon = response.find(':');
  if (colon == std::string::npos) return 0;
  std::string digits = TrimText(response.substr(colon + 1, 3));
  std::int32_t value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Takes the text after the first colon, or after the first '=' when there is none. For example,
// "+FCLASS: 0,1,2" gives "0,1,2".
std::string ResponseValue(const std::string& response) {
  std::string text = TrimText(response);
  std::size_t at = text.find(':');
  if (at == std::string::npos) at = text.find('=');
  if (at != std::string::npos) text.erase(0, at + 1);
  return TrimText(text);
}

// For example, "\"12 34\"" becomes " 12 34\"", loses the trailing quote, and trims to "12 34".
std::string CleanStationId(const std::string& value) {
  std::string id = TrimText(value);
  if (!id.empty() && id[0] == '"') id[0] = ' ';
  while (!id.empty() && !std::isalnum(static_cast<unsigned char>(id.back()))) id.pop_back();
  return TrimText(id);
}

void SwitchBaud(FaxEngine& engine, bool toNormal) {
  ModemFaxData& modem = *engine.Modem;
  TQkBaseDispatcher* port = engine.Fax->Port;
  // An InitBaud of 0 means the port never changes speed. InitBaudInUse keeps repeated calls from
  // setting the same speed twice. Parity, data bits and stop bits are kept.
  if (!port || modem.InitBaud == 0) return;
  std::uint32_t baud = 0, parity = 0, bits = 0, stop = 0;
  port->GetLine(baud, parity, bits, stop);
  if (toNormal && modem.InitBaudInUse) {
    WaitTicks(9, true);
    port->SetLine(static_cast<std::uint32_t>(modem.NormalBaud), parity, bits, stop);
    modem.InitBaudInUse = false;
  } else if (!toNormal && !modem.InitBaudInUse) {
    WaitTicks(9, true);
    port->SetLine(static_cast<std::uint32_t>(modem.InitBaud), parity, bits, stop);
    modem.InitBaudInUse = true;
  }
}

void DropDtr(FaxEngine& engine) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  if (!port) return;
  port->FlushInBuffer();
  port->FlushOutBuffer();
  port->SetModemLines(false, false);
  PauseMs(500);
  port->SetModemLines(true, true);
  PauseMs(500);
}

void SendBeforeHangUp(FaxEngine& engine, const std::string& command) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  if (!port) return;
  port->PutString(command);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (port->OutBuffUsed() > 0 && std::chrono::steady_clock::now() < deadline) PauseMs(5);
  PauseMs(kCommandPauseMs);
}

// Plain "2" counts only where "2.0" is absent, or when "2," also appears. Class 2.0 wins over 2,
// and 2 over 1. For example, "0,1,2,2.0" gives fcClass2_0 and "0,1,2" gives fcClass2.
TFaxClass FaxClassFromList(const std::string& value) {
  bool class1 = Contains(value, "1");
  bool class2 = false;
  bool class20 = false;
  if (Contains(value, "2.0")) {
    class20 = true;
    class2 = Contains(value, "2,");
  } else {
    class2 = Contains(value, "2");
  }
  if (class20) return TFaxClass::fcClass2_0;
  if (class2) return TFaxClass::fcClass2;
  if (class1) return TFaxClass::fcClass1;
  return TFaxClass::fcUnknown;
}

TFaxClass DetectFaxClass(FaxEngine& engine) {
  DispatchBusyScope busy(engine.Fax->Port);
  bool ok = false;
  // A failed wait ends detection at once. A second try follows only when the wait succeeded but
  // Response held an information line instead of "OK".
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    if (!ModemCommandWait(engine, engine.Modem->DefaultInit)) return TFaxClass::fcUnknown;
    ok = ResponseIsOk(engine.Modem->Response);
  }
  if (!ok) return TFaxClass::fcUnknown;
  if (!ModemCommandWait(engine, "AT+FCLASS=?")) return TFaxClass::fcUnknown;
  return FaxClassFromList(ResponseValue(engine.Modem->Response));
}

TFaxClass SetFaxClass(FaxEngine& engine, TFaxClass faxClass) {
  // The result is stored in the session either way, fcUnknown included.
  engine.Fax->FaxClass = faxClass == TFaxClass::fcDetect ? DetectFaxClass(engine) : faxClass;
  return engine.Fax->FaxClass;
}

void SetClass2Commands(ModemFaxData& modem, bool class20) {
  static const char* const kWords[2][13] = {
      {"CLASS=2", "MDL?", "MFR?", "REV?", "DIS", "LID", "DCC", "CON", "DIS", "DCS", "TSI", "CSI",
       "PTS"},
      {"CLASS=2.0", "MI?", "MM?", "MR?", "IS", "LI", "CC", "CO", "IS", "CS", "TI", "CI", "PS"}};
  const auto& words = kWords[class20 ? 1 : 0];
  // Roles from c2ConnectTag on are response tags and get "+F"; earlier roles are commands and get
  // "AT+F". For example, role 0 with class20 gives "AT+FCLASS=2.0".
  for (std::size_t role = 0; role < 13; ++role) {
    bool tag = role >= c2ConnectTag;
    modem.Class2[role] = std::string(tag ? "+F" : "AT+F") + words[role];
  }
  modem.Class2[c2HangupTag] = class20 ? "FHS" : "FHNG";
}

// Any rate not listed, 9,600 and 0 included, gives '3'.
char BpsCodeChar(std::int32_t bps) {
  switch (bps) {
    case 2400: return '0';
    case 4800: return '1';
    case 7200: return '2';
    case 12000: return '4';
    case 14400: return '5';
    default: return '3';
  }
}

bool LowerDesiredRate(ModemFaxData& modem) {
  switch (modem.DesiredBps) {
    case 14400: modem.DesiredBps = 12000; return true;
    case 12000: modem.DesiredBps = 9600; return true;
    default: return false;
  }
}

// Indexes 1 and 2 are always set; 3 to 6 are set when their code appears anywhere in the answer.
// The rate index is the highest set flag, so it is never below 2. For example, "24,48,72,96" sets
// 1 to 4 and gives index 4.
void MarkLocalRates(ModemFaxData& modem, const std::string& answer) {
  modem.LocalRates.fill(false);
  modem.LocalRates[1] = modem.LocalRates[2] = true;
  static const char* const kCodes[] = {"72", "96", "121", "145"};
  for (int rate = 3; rate <= 6; ++rate)
    if (Contains(answer, kCodes[rate - 3])) modem.LocalRates[rate] = true;
  modem.RateIndex = 1;
  for (int rate = 6; rate >= 1; --rate)
    if (modem.LocalRates[rate]) {
      modem.RateIndex = rate;
      break;
    }
}

// Every line up to "OK" or "ERROR" is joined with spaces. A time-out keeps what was read. A failed
// send leaves the answer empty, which marks only rates 1 and 2 and gives index 2.
void GetClass1Modulations(FaxEngine& engine, bool transmit) {
  std::string command = transmit ? "AT+FTM=?" : "AT+FRM=?";
  std::string answer;
  if (SendModemCommand(engine, command) == 0) {
    DispatchBusyScope busy(engine.Fax->Port);
    std::string line;
    while (WaitLine(engine, command, line)) {
      if (ResponseIsOk(line) || ResponseIsError(line)) break;
      answer += line + " ";
    }
    DrainInput(engine);
  }
  MarkLocalRates(*engine.Modem, answer);
}

}  // namespace qp::comm
