// Class 1 HDLC frames and the capabilities they carry.
#include "comm/fax/FaxCapabilities.h"

#include <algorithm>

#include "comm/core/ErrorCodes.h"
#include "comm/fax/FaxModem.h"
#include "comm/serial/BaseDispatcher.h"

namespace qp::comm {

namespace {

// Bit rates by rate index 1 to 6; index 0 is unused.
constexpr std::int32_t kRates[7] = {0, 2400, 4800, 7200, 9600, 12000, 14400};

// Scan line time in ms by code, normal and fine.
constexpr std::int32_t kScanMs[8][2] = {{0, 0},   {5, 5},   {10, 5},  {10, 10},
                                         {20, 10}, {20, 20}, {40, 20}, {40, 40}};
// DCS scan-time bits by code, normal and fine.
constexpr std::uint8_t kScanBits[8][2] = {{0x70, 0x70}, {0x10, 0x10}, {0x20, 0x10},
                                           {0x20, 0x20}, {0x00, 0x20}, {0x00, 0x00},
                                           {0x40, 0x00}, {0x40, 0x40}};

// T.30 bits 11-14 (octet 2, 0x04 to 0x20).
constexpr std::uint8_t kBitV29 = 0x04;
constexpr std::uint8_t kBitV27 = 0x08;
constexpr std::uint8_t kBitV33 = 0x10;
constexpr std::uint8_t kBitV17 = 0x20;

// Rate bits advertised in a DIS for a local top rate index: 1 sets none, 2 the V.27 bit, 5 and 6
// add the V.17 bit to V.27 and V.29, and every other index gives V.27 and V.29.
std::uint8_t DisRateBits(std::int32_t index) {
  switch (index) {
    case 1: return 0x00;
    case 2: return kBitV27;
    case 5:
    case 6: return kBitV27 | kBitV29 | kBitV17;
    default: return kBitV27 | kBitV29;
  }
}

std::uint8_t DcsRateBits(std::int32_t index) {
  switch (index) {
    case 1: return 0x00;                 // V.27 ter 2,400
    case 2: return kBitV27;              // V.27 ter 4,800
    case 3: return kBitV27 | kBitV29;    // V.29 7,200
    case 5: return kBitV17 | kBitV27;    // V.17 12,000
    case 6: return kBitV17;              // V.17 14,400
    default: return kBitV29;             // V.29 9,600
  }
}

// Turns the scan-time bits of a received third octet into a row of kScanMs; 0x70 and any other
// pattern give 0.
std::uint8_t ScanCodeOfBits(std::uint8_t bits) {
  switch (bits & 0x70) {
    case 0x00: return 5;
    case 0x10: return 1;
    case 0x20: return 3;
    case 0x30: return 4;
    case 0x40: return 7;
    case 0x50: return 6;
    case 0x60: return 2;
    default: return 0;
  }
}

}  // namespace

// Any index outside 1 to 6 gives 0.
std::int32_t RateOfIndex(std::int32_t index) {
  return index >= 1 && index <= 6 ? kRates[index] : 0;
}

// Only indexes 3 and 4 have a separate V.17 form; 5 and 6 have one code each, and an unknown index
// gives the empty string.
std::string ModulationOfIndex(std::int32_t index, bool v17) {
  switch (index) {
    case 1: return "24";
    case 2: return "48";
    case 3: return v17 ? "73" : "72";
    case 4: return v17 ? "97" : "96";
    case 5: return "121";
    case 6: return "145";
    default: return "";
  }
}

std::string PageModulation(const ModemFaxData& modem) {
  bool v17 = modem.V17Session || modem.RateIndex >= 5;
  // A V.17 session or rate index 5 or 6 adds 1 to the numeric code, e.g. "96" becomes "97"; an
  // empty code is returned unchanged, and any other code must be numeric for std::stoi.
  if (!v17 || modem.ModulationCode.empty()) return modem.ModulationCode;
  return std::to_string(std::stoi(modem.ModulationCode) + 1);
}

// Address 0xFF, then control 0x13 for the final frame or 0x03 otherwise, then the FCF and info.
// Every DLE byte is doubled and the frame ends with DLE ETX, so an empty-info frame is five bytes
// plus any doubled DLEs.
std::string BuildHdlcFrame(std::uint8_t fcf, bool final, const std::string& info) {
  std::string body;
  body += static_cast<char>(0xFF);
  body += static_cast<char>(final ? 0x13 : 0x03);
  body += static_cast<char>(fcf);
  body += info;
  std::string out;
  out.reserve(body.size() + 4);
  for (char c : body) {
    out += c;
    if (c == kDle) out += kDle;
  }
  out += kDle;
  out += kEtx;
  return out;
}

// The first 20 characters are reversed and padded on the left with spaces to 20, e.g. "123"
// becomes 17 spaces followed by "321".
std::string StationIdInfo(const std::string& id) {
  std::string cut = id.substr(0, 20);
  std::string info(20 - cut.size(), ' ');
  info.append(cut.rbegin(), cut.rend());
  return info;
}

// Reverses the first 20 bytes back, e.g. 17 spaces + "321" gives "123" + 17 spaces, before
// TrimText.
std::string StationIdOfInfo(const std::string& info) {
  std::string part = info.substr(0, 20);
  std::reverse(part.begin(), part.end());
  return TrimText(part);
}

std::string DisOrDcsInfo(const ModemFaxData& modem, bool dis) {
  // Four info octets. Octets 0 and 3 stay zero; octet 1 holds resolution and rates, octet 2 scan
  // time and width.
  std::string info(4, '\0');
  // A DIS always offers fine resolution; a DCS sets it only when the session is fine.
  bool fine = dis || modem.FineResolution;
  std::uint8_t b2 = 0x02 | (fine ? 0x40 : 0x00);
  b2 |= dis ? DisRateBits(modem.RateIndex) : DcsRateBits(modem.RateIndex);
  // A DIS has a fixed third octet. A DCS takes the scan bits for the current code and resolution;
  // & 7 keeps the code inside the eight rows.
  std::uint8_t b3 = dis ? 0xF8 : static_cast<std::uint8_t>(
                                     kScanBits[modem.ScanTimeCode & 7][modem.FineResolution] |
                                     0x88);
  if (dis || modem.WidePage) b3 |= 0x01;
  info[1] = static_cast<char>(b2);
  info[2] = static_cast<char>(b3);
  return info;
}

bool ParseHdlcFrame(const std::string& raw, HdlcFrame& frame) {
  std::string bytes;
  bytes.reserve(raw.size());
  bool dle = false;
  // Removes the DLE stuffing: a DLE makes the next byte data unless that byte is ETX, which ends
  // the frame, and any bytes after it are ignored.
  for (char c : raw) {
    if (dle) {
      dle = false;
      if (c == kEtx) break;  // the frame's end
      bytes += c;            // a doubled DLE (or a stray code) is data
      continue;
    }
    if (c == kDle) {
      dle = true;
      continue;
    }
    bytes += c;
  }
  // Bytes before the first 0xFF address byte are skipped; at least the address, control and FCF
  // must follow.
  std::size_t start = bytes.find(static_cast<char>(0xFF));
  if (start == std::string::npos || bytes.size() - start < 3) return false;
  frame.Control = static_cast<std::uint8_t>(bytes[start + 1]);
  frame.Fcf = static_cast<std::uint8_t>(bytes[start + 2]);
  frame.Info = bytes.substr(start + 3);
  return true;
}

void UpdateMinScanBytes(ModemFaxData& modem) {
  // Minimum bytes per scan line at the negotiated rate, e.g. 20 ms at 9600 bps gives 20 * 9600 /
  // 8000 = 24 bytes.
  std::int32_t ms = kScanMs[modem.ScanTimeCode & 7][modem.FineResolution ? 1 : 0];
  modem.MinScanBytes = ms * modem.NegotiatedBps / 8000;
}

bool DecodeCapabilityFrame(ModemFaxData& modem, const std::string& info, bool asDcs,
                           bool pageWide) {
  // Info shorter than three octets is rejected and leaves the modem data unchanged.
  if (info.size() < 3) return false;
  auto b2 = static_cast<std::uint8_t>(info[1]);
  auto b3 = static_cast<std::uint8_t>(info[2]);
  if (asDcs) {
    bool v17 = (b2 & kBitV17) != 0;
    std::int32_t index = 4;
    // With the V.17 bit set, the two rate bits give indexes 6, 5, 4 or 3. This is the inverse of
    // DcsRateBits, e.g. V.17|V.27 decodes back to index 5.
    if (v17) {
      switch (b2 & 0x0C) {
        case 0x00: index = 6; break;
        case 0x08: index = 5; break;
        case 0x04: index = 4; break;
        default: index = 3; break;
      }
    } else if (b2 & kBitV33) {
      index = (b2 & kBitV27) ? 5 : 6;
    } else {
      switch (b2 & 0x0C) {
        case 0x00: index = 1; break;
        case 0x08: index = 2; break;
        case 0x0C: index = 3; break;
        default: index = 4; break;
      }
    }
    modem.RateIndex = index;
    modem.V17Session = v17;
    modem.FineResolution = (b2 & 0x40) != 0;
    modem.WidePage = (b3 & 3) == 1;
  } else {
    // Rates 1 and 2 are always assumed; the V.29 or V.17 bit adds 3 and 4, and the V.17 or V.33
    // bit adds 5 and 6.
    modem.RemoteRates.fill(false);
    modem.RemoteRates[1] = modem.RemoteRates[2] = true;
    if (b2 & (kBitV29 | kBitV17)) modem.RemoteRates[3] = modem.RemoteRates[4] = true;
    if (b2 & (kBitV17 | kBitV33)) modem.RemoteRates[5] = modem.RemoteRates[6] = true;
    modem.RateIndex = 1;
    // Takes the highest index both sides support that does not exceed DesiredBps, e.g. local up to
    // 4 with a V.17 remote and DesiredBps 9600 gives index 4. Index 1 remains when nothing
    // matches.
    for (std::int32_t index = 6; index >= 1; --index) {
      if (modem.LocalRates[index] && modem.RemoteRates[index] &&
          kRates[index] <= modem.DesiredBps) {
        modem.RateIndex = index;
        break;
      }
    }
    modem.V17Session = false;
    // When a DIS arrives, resolution and width come from local wishes, and the remote's abilities
    // are recorded separately for the check in ProcessHdlcFrame.
    modem.FineResolution = modem.FineWanted == '1';
    modem.WidePage = pageWide;
    modem.RemoteFine = (b2 & 0x40) != 0;
    modem.RemoteWide = (b3 & 3) == 1;
  }
  // Both branches set the rate, turn error correction off and take the scan code from the third
  // octet.
  modem.NegotiatedBps = kRates[modem.RateIndex];
  modem.ErrorCorrection = false;
  modem.ScanTimeCode = ScanCodeOfBits(b3);
  UpdateMinScanBytes(modem);
  return true;
}

void DecodeClass2Session(ModemFaxData& modem, const std::string& value) {
  std::string fields[8];
  std::size_t n = 0;
  // Splits on commas into at most eight fields, each keeping only its first non-space character; a
  // ninth field stops the scan. For "1,5,0,0,0,0,0,3" this gives fine, index 6 (14400), narrow, no
  // error correction and scan code 3.
  for (char c : value) {
    if (c == ',') {
      if (++n >= 8) break;
      continue;
    }
    if (c != ' ' && fields[n].empty()) fields[n] = c;
  }
  modem.FineResolution = fields[0] == "1";
  std::int32_t index = 4;
  const std::string& br = fields[1];
  // A rate code of "3", or any unknown or empty code, leaves index 4.
  if (br == "0") index = 1;
  else if (br == "1") index = 2;
  else if (br == "2") index = 3;
  else if (br == "4") index = 5;
  else if (br == "5") index = 6;
  modem.RateIndex = index;
  modem.NegotiatedBps = kRates[index];
  modem.WidePage = fields[2] == "1";
  modem.RemoteFine = modem.FineResolution;
  modem.RemoteWide = modem.WidePage;
  modem.ErrorCorrection = fields[5] == "1" || fields[5] == "2";
  // The first character's digit value, masked to 0..7 so it stays a valid row of kScanMs.
  modem.ScanTimeCode =
      fields[7].empty() ? 0 : static_cast<std::uint8_t>((fields[7][0] - '0') & 7);
  UpdateMinScanBytes(modem);
}

bool NextLowerRate(ModemFaxData& modem) {
  // Steps down to the next index both sides support and uses the non-V.17 modulation code; at
  // index 1, or with no match, it returns false and leaves everything unchanged.
  for (std::int32_t index = modem.RateIndex - 1; index >= 1; --index) {
    if (modem.LocalRates[index] && modem.RemoteRates[index]) {
      modem.RateIndex = index;
      modem.NegotiatedBps = kRates[index];
      modem.ModulationCode = ModulationOfIndex(index);
      UpdateMinScanBytes(modem);
      return true;
    }
  }
  return false;
}

int ProcessHdlcFrame(FaxEngine& engine, bool pageWide) {
  ModemFaxData& modem = *engine.Modem;
  HdlcFrame frame;
  int result = 0;
  if (ParseHdlcFrame(modem.Response, frame)) {
    modem.FinalFrame = frame.Final();
    modem.LastFcf = frame.Fcf;
    // The lowest FCF bit is cleared so a frame matches its case whether or not that bit is set.
    switch (frame.Fcf & 0xFE) {
      case kFcfDis:
        if (!DecodeCapabilityFrame(modem, frame.Info, false, pageWide)) break;
        // A session that needs fine resolution or a wide page the remote lacks is refused;
        // modem.WidePage was just set from pageWide.
        if ((modem.FineWanted == '1' && !modem.RemoteFine) || (modem.WidePage && !modem.RemoteWide)) {
          result = ecFaxBadMachine;
          break;
        }
        SetFaxStatus(engine, fpsSessionParams);
        break;
      case kFcfCsi:
      case kFcfTsi & 0xFE:
        engine.Fax->RemoteStationId = StationIdOfInfo(frame.Info);
        SetFaxStatus(engine, fpsGotRemoteId);
        break;
      case kFcfDcs & 0xFE:
        if (!DecodeCapabilityFrame(modem, frame.Info, true, pageWide)) break;
        modem.ModulationCode = ModulationOfIndex(modem.RateIndex, modem.V17Session);
        SetFaxStatus(engine, fpsSessionParams);
        break;
      case kFcfCfr:
        modem.TrainingConfirmed = true;
        break;
      case kFcfFtt:
      case kFcfRtn:
        modem.Retrain = true;
        break;
      case kFcfDcn & 0xFE:
        result = ecCancelRequested;
        break;
      default:
        break;
    }
  }
  // The reply timer is reset for every response, including ones that do not parse or have an
  // unknown FCF; those give result 0.
  ResetReplyTimer(engine);
  return result;
}

static int PutFrame(FaxEngine& engine, std::uint8_t fcf, bool final, const std::string& info) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  if (!port) return ecBadArgument;
  // Waits 20 ms before each frame is written; the result is the port's PutString result.
  PauseMs(20);
  return port->PutString(BuildHdlcFrame(fcf, final, info));
}

int SendShortFrame(FaxEngine& engine, std::uint8_t fcf, bool final) {
  return PutFrame(engine, fcf, final, {});
}

int SendCsiFrame(FaxEngine& engine) {
  return PutFrame(engine, kFcfCsi, false, StationIdInfo(engine.Fax->LocalStationId));
}

int SendTsiFrame(FaxEngine& engine) {
  return PutFrame(engine, kFcfTsi, false, StationIdInfo(engine.Fax->LocalStationId));
}

int SendDisOrDcsFrame(FaxEngine& engine, bool dis) {
  ModemFaxData& modem = *engine.Modem;
  // A DCS first records the non-V.17 modulation code for its current rate index.
  if (!dis) modem.ModulationCode = ModulationOfIndex(modem.RateIndex);
  return PutFrame(engine, dis ? kFcfDis : kFcfDcs, true, DisOrDcsInfo(modem, dis));
}

int SendTrainingCheck(FaxEngine& engine) {
  TQkBaseDispatcher* port = engine.Fax->Port;
  if (!port) return ecBadArgument;
  // Zero bytes for the training check, 18 per 100 bps and at most 8192, e.g. 9600 bps gives 96 *
  // 18 = 1728 bytes, followed by DLE ETX.
  std::size_t count =
      std::min<std::size_t>(static_cast<std::size_t>(engine.Modem->NegotiatedBps / 100) * 18, 8192);
  std::string data(count, '\0');
  data += kDle;
  data += kEtx;
  return port->PutString(data);
}

}  // namespace qp::comm
