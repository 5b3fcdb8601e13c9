// The far end of a Class 1 fax call, played by the scripted modem.  The
// test lists the moves of the remote fax machine in the order the engine
// meets them, and the modem answers each of the engine's Class 1 commands
// with the next move as a Class 1 modem reports it:
// - a command that receives (ATD, AT+FRH=3, AT+FRM=) gets CONNECT and the
//   remote's frame (with its check sequence, DLE doubled, DLE ETX) and
//   "OK", or its data (training check, page) ended by DLE ETX and
//   "NO CARRIER";
// - a command that transmits (ATA, AT+FTH=3, AT+FTM=) gets CONNECT, and the
//   modem takes the engine's frames (CONNECT again after each one that is
//   not final, "OK" after the final one) or its data ("OK" at DLE ETX).
// A move can also be a fault: the modem goes silent (answers nothing until
// the engine hangs up with "ATH"), or loses the carrier in the middle of
// data it gives or takes ("NO CARRIER" without DLE ETX, then silent).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/comm/fax/ScriptedModem.h"

namespace qp::test {

struct Class1Move {
  enum Kind {
    TakeFrames,          // ATA / AT+FTH=3: the engine's frames up to the final one
    TakeTraining,        // AT+FTM=: the engine's training check
    TakePage,            // AT+FTM=: a page of the engine's
    GiveFrame,           // ATD / AT+FRH=3: one frame of the remote's
    GiveData,            // AT+FRM=: the remote's training check or page
    Silence,             // no answer to the command, nor to any other
    LoseCarrierGiving,   // AT+FRM=: half the data, then "NO CARRIER"
    LoseCarrierTaking,   // AT+FTM=: "NO CARRIER" once some data came
  };
  Kind kind;
  std::string bytes;  // frames: address to information; data: the bytes
};

// The HDLC frame check sequence of T.30 frames (the CRC of ITU-T V.41,
// complemented, low byte first).
inline std::string WithFrameCheck(const std::string& frame) {
  std::uint16_t crc = 0xFFFF;
  for (char c : frame) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  crc = static_cast<std::uint16_t>(~crc);
  return frame + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// A frame of the remote: fcf in the bit order the modem delivers it.
inline Class1Move Frame(std::uint8_t fcf, bool final, const std::string& info = {}) {
  std::string frame{'\xFF', static_cast<char>(final ? 0x13 : 0x03), static_cast<char>(fcf)};
  return {Class1Move::GiveFrame, frame + info};
}

// The 20 characters of a CSI or TSI: spaces up to 20, then the id from its
// last character to its first.
inline std::string IdentityInfo(const std::string& id) {
  return std::string(20 - id.size(), ' ') + std::string(id.rbegin(), id.rend());
}

// The moves of the parts of a call, one after the other.
inline std::vector<Class1Move> Join(std::vector<std::vector<Class1Move>> parts) {
  std::vector<Class1Move> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline Class1Move Data(const std::string& bytes) { return {Class1Move::GiveData, bytes}; }
inline Class1Move Take(Class1Move::Kind kind) { return {kind, {}}; }
// A training check at 9,600 bit/s: 1.5 seconds of zero bytes.
inline std::string TrainingCheck() { return std::string(1800, '\0'); }

class Class1Call {
 public:
  // Starts the next call with the remote's moves.
  void Begin(std::vector<Class1Move> moves) {
    std::lock_guard guard(lock_);
    moves_.assign(moves.begin(), moves.end());
    silent_ = false;
    taking_ = Class1Move::TakeFrames;
    framesTaken_.clear();
    frameInfos_.clear();
    pagesTaken_.clear();
    unexpected_.clear();
  }

  // The modulations the modem reports to AT+FTM=? and AT+FRM=?.
  void SetModulations(const std::string& list) {
    std::lock_guard guard(lock_);
    modulations_ = list;
  }

  // The frame control codes the engine sent, the information of each of
  // those frames, and the pages it sent.
  std::vector<std::uint8_t> FramesTaken() {
    std::lock_guard guard(lock_);
    return framesTaken_;
  }
  std::vector<std::string> FrameInfosTaken() {
    std::lock_guard guard(lock_);
    return frameInfos_;
  }
  std::vector<std::string> PagesTaken() {
    std::lock_guard guard(lock_);
    return pagesTaken_;
  }
  // Commands that met no move or a move of the other direction.
  std::vector<std::string> Unexpected() {
    std::lock_guard guard(lock_);
    return unexpected_;
  }

  bool operator()(ScriptedModem& m, const std::string& line) {
    std::lock_guard guard(lock_);
    if (line.find("ATH") != std::string::npos) {
      // The hang-up ends the call, and a silent modem wakes up again.
      silent_ = false;
      moves_.clear();
      m.Line("OK");
      return true;
    }
    if (silent_) return true;
    if (line == "<DATA>\x03") return Taken(m);
    if (line == "<CUT>") return LoseCarrier(m);
    if (line == "AT+FTM=?" || line == "AT+FRM=?") {
      m.Line(modulations_);
      m.Line("OK");
      return true;
    }
    if (line == "AT+FCLASS=?") {
      m.Line("0,1");
      m.Line("OK");
      return true;
    }
    bool receives = line.rfind("ATD", 0) == 0 || line.rfind("AT+FRH=", 0) == 0 ||
                    line.rfind("AT+FRM=", 0) == 0;
    bool transmits = line == "ATA" || line.rfind("AT+FTH=", 0) == 0 ||
                     line.rfind("AT+FTM=", 0) == 0;
    if (!receives && !transmits) return false;
    bool data = line.rfind("AT+FRM=", 0) == 0 || line.rfind("AT+FTM=", 0) == 0;
    if (moves_.empty()) return Refuse(m, line);
    Class1Move move = moves_.front();
    moves_.pop_front();
    if (move.kind == Class1Move::Silence) {
      silent_ = true;
      return true;
    }
    if (!Fits(move.kind, receives, data)) return Refuse(m, line);
    if (receives) Give(m, move);
    else Accept(m, move.kind);
    return true;
  }

 private:
  static bool Fits(Class1Move::Kind kind, bool receives, bool data) {
    switch (kind) {
      case Class1Move::GiveFrame: return receives && !data;
      case Class1Move::GiveData:
      case Class1Move::LoseCarrierGiving: return receives && data;
      case Class1Move::TakeFrames: return !receives && !data;
      default: return !receives && data;
    }
  }

  bool Refuse(ScriptedModem& m, const std::string& line) {
    unexpected_.push_back(line);
    m.Line("ERROR");
    return true;
  }

  void Give(ScriptedModem& m, const Class1Move& move) {
    m.Line("CONNECT");
    if (move.kind == Class1Move::GiveFrame) {
      m.Raw(DleFramed(WithFrameCheck(move.bytes)));
      m.Line("OK");
    } else if (move.kind == Class1Move::GiveData) {
      m.Raw(DleFramed(move.bytes));
      m.Line("NO CARRIER");
    } else {
      m.Raw(DleDoubled(move.bytes.substr(0, move.bytes.size() / 2)));
      m.Line("NO CARRIER");
      silent_ = true;
    }
  }

  void Accept(ScriptedModem& m, Class1Move::Kind kind) {
    taking_ = kind;
    m.ExpectData(kind == Class1Move::LoseCarrierTaking ? 100 : 0);
    m.Line("CONNECT");
  }

  // What the engine sent up to its DLE ETX.
  bool Taken(ScriptedModem& m) {
    if (taking_ == Class1Move::LoseCarrierTaking) return LoseCarrier(m);
    std::vector<std::string> blocks = m.Pages();
    std::string block = blocks.empty() ? std::string() : blocks.back();
    if (taking_ == Class1Move::TakePage) pagesTaken_.push_back(block);
    if (taking_ == Class1Move::TakeFrames && block.size() >= 3 &&
        static_cast<std::uint8_t>(block[0]) == 0xFF) {
      framesTaken_.push_back(static_cast<std::uint8_t>(block[2]));
      frameInfos_.push_back(block.substr(3));
      if ((block[1] & 0x10) == 0) {
        m.ExpectData();
        m.Line("CONNECT");
        return true;
      }
    }
    m.Line("OK");
    return true;
  }

  bool LoseCarrier(ScriptedModem& m) {
    m.Line("NO CARRIER");
    silent_ = true;
    return true;
  }

  std::mutex lock_;
  std::deque<Class1Move> moves_;
  bool silent_ = false;
  Class1Move::Kind taking_ = Class1Move::TakeFrames;
  std::string modulations_ = "24,48,72,96";
  std::vector<std::uint8_t> framesTaken_;
  std::vector<std::string> frameInfos_;
  std::vector<std::string> pagesTaken_;
  std::vector<std::string> unexpected_;
};

}  // namespace qp::test
