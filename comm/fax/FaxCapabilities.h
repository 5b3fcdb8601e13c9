// Class 1 HDLC frames of T.30 and the capabilities they carry.  Frames go to
// the modem as address, control, frame control code and information, ended
// by DLE ETX with every DLE of the frame doubled; frames from the modem are
// taken apart the same way, their DLE pairs undone and their lengths
// checked before a field is read.  The capability bits of DIS and DCS
// follow ITU-T T.30 (data signalling rate in bits 11-14: V.27 ter, V.29,
// and V.17 whose four rates 14,400 to 7,200 are told apart by bits 11 and
// 12 under bit 14).  Class 2 session reports and the rate fall-back live
// here too.
#pragma once

#include <cstdint>
#include <string>

#include "comm/fax/FaxRecords.h"

namespace qp::comm {

// Frame control codes as the modem delivers them.
inline constexpr std::uint8_t kFcfDis = 0x80;
inline constexpr std::uint8_t kFcfCsi = 0x40;
inline constexpr std::uint8_t kFcfCfr = 0x84;
inline constexpr std::uint8_t kFcfFtt = 0x44;
inline constexpr std::uint8_t kFcfMcf = 0x8C;
inline constexpr std::uint8_t kFcfRtn = 0x4C;
inline constexpr std::uint8_t kFcfRtp = 0xCC;
inline constexpr std::uint8_t kFcfTsi = 0x43;
inline constexpr std::uint8_t kFcfDcs = 0x83;
inline constexpr std::uint8_t kFcfMps = 0x4F;
inline constexpr std::uint8_t kFcfEom = 0x8F;
inline constexpr std::uint8_t kFcfEop = 0x2F;
inline constexpr std::uint8_t kFcfDcn = 0xFB;

inline constexpr char kDle = 16;
inline constexpr char kEtx = 3;
inline constexpr char kDc1 = 17;
inline constexpr char kDc2 = 18;

// Bits per second of rate index 1-6 (0 for others).
std::int32_t RateOfIndex(std::int32_t index);
// The Class 1 modulation of a rate index ("24" ... "145"); the V.17
// modulations of 7,200 and 9,600 ("73", "97") when v17 is set.
std::string ModulationOfIndex(std::int32_t index, bool v17 = false);

// The modulation for page data after a good training check: V.17 trains
// short then ("146", "122", "98", "74"); the others as for training.
std::string PageModulation(const ModemFaxData& modem);

// A frame to be sent: FF, control (0x13 final, 0x03 not), fcf, info, with
// DLE doubled and DLE ETX at the end.
std::string BuildHdlcFrame(std::uint8_t fcf, bool final, const std::string& info);
// The 20 characters of a CSI or TSI for a station id: a space for each
// character missing to 20, then the id from its last character to its first.
std::string StationIdInfo(const std::string& id);
// The station id of received CSI/TSI information (reversed back, trimmed).
std::string StationIdOfInfo(const std::string& info);
// The four information bytes of our DIS or DCS.
std::string DisOrDcsInfo(const ModemFaxData& modem, bool dis);

// A frame received from the modem, taken apart.
struct HdlcFrame {
  std::uint8_t Control = 0;
  std::uint8_t Fcf = 0;
  std::string Info;  // information (and the frame check bytes the modem adds)
  bool Final() const { return (Control & 0x10) != 0; }
};
// Takes apart raw modem bytes that end with DLE ETX: bytes before the
// address 0xFF are dropped, DLE pairs undone; false when no address,
// control and code are left.
bool ParseHdlcFrame(const std::string& raw, HdlcFrame& frame);

// Sets the session's or the remote's parameters from DCS (asDcs) or DIS
// information bytes; false when the information is too short to hold them.
bool DecodeCapabilityFrame(ModemFaxData& modem, const std::string& info, bool asDcs,
                           bool pageWide);
// Decodes a Class 2 "+FDCS:"/"+FCS:" value (VR,BR,WD,LN,DF,EC,BF,ST).
void DecodeClass2Session(ModemFaxData& modem, const std::string& value);
// Steps the rate index down to the next rate both sides support; false when
// none is left.
bool NextLowerRate(ModemFaxData& modem);
// Minimum bytes per scan line from the scan time code, resolution and rate.
void UpdateMinScanBytes(ModemFaxData& modem);

// Handles a received frame held in the response text: stores the final
// flag and the code, decodes DIS, DCS, CSI, TSI, notes CFR and FTT/RTN.
// Result 0, -6005 for DCN, -8060 when the remote cannot take the pages.
int ProcessHdlcFrame(FaxEngine& engine, bool pageWide = false);

// Frame senders (after the 20 ms pause before the first byte).
int SendShortFrame(FaxEngine& engine, std::uint8_t fcf, bool final);
int SendCsiFrame(FaxEngine& engine);
int SendTsiFrame(FaxEngine& engine);
int SendDisOrDcsFrame(FaxEngine& engine, bool dis);
int SendTrainingCheck(FaxEngine& engine);

}  // namespace qp::comm
