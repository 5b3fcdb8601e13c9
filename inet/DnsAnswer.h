// The DNS wire form of an MX lookup: building the query datagram and
// reading the answer.  Kept apart from the socket so that the reader can be
// tested and fuzzed on raw bytes.
//
// The reader is bounded everywhere: a name may only point back to bytes
// before the pointer (so it cannot loop), never into the header or past
// the end; a name is at most 255 bytes on the wire and a label at most 63;
// a record's data stays within its RDLENGTH.  What does not fit raises
// EResolverError.  The answer must carry the query's ID and its question.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"

namespace qp {

// An answer that cannot be used, or a name that cannot be asked for.
class EResolverError : public Exception {
 public:
  using Exception::Exception;
};

// A name that cannot have mail exchangers: the name server says it does
// not exist (response code 3), or it is no valid domain name at all.
// Asking again will not change that.
class ENoSuchDomain : public EResolverError {
 public:
  using EResolverError::EResolverError;
};

inline constexpr unsigned kDnsNameError = 3;

// One 16-bit flags word of a DNS header (host order) with its fields.
class TQuerySpec {
 public:
  explicit TQuerySpec(std::uint16_t Flags = 0) : flags_(Flags) {}
  std::uint16_t Flags() const { return flags_; }
  bool QR() const { return (flags_ & 0x8000) != 0; }
  void SetQR(bool On) { flags_ = On ? (flags_ | 0x8000) : (flags_ & ~0x8000); }
  void SetOpcode(unsigned Value) { flags_ |= static_cast<std::uint16_t>((Value & 0xF) << 11); }
  bool AA() const { return (flags_ & 0x0400) != 0; }
  bool TC() const { return (flags_ & 0x0200) != 0; }
  bool RD() const { return (flags_ & 0x0100) != 0; }
  void SetRD(bool On) { flags_ = On ? (flags_ | 0x0100) : (flags_ & ~0x0100); }
  bool RA() const { return (flags_ & 0x0080) != 0; }
  unsigned RCODE() const { return flags_ & 0x000F; }

 private:
  std::uint16_t flags_;
};

// One mail exchanger: its preference and host name as read (ending ".").
struct TMXRec {
  std::uint16_t Preference = 0;
  std::string Exchange;
};

struct TQuestRec {
  std::string Name;
  std::uint16_t QType = 0;
  std::uint16_t QClass = 0;
};

struct TAnswerRec {
  std::string Name;
  std::uint16_t Type = 0;
  std::uint16_t Class = 0;
  std::uint32_t TTL = 0;
  std::uint16_t RDLength = 0;
};

inline constexpr std::uint16_t kDnsTypeMX = 15;
inline constexpr std::uint16_t kDnsClassIN = 1;
// The longest name on the wire and the longest label.
inline constexpr std::size_t kMaxDnsName = 255;
inline constexpr std::size_t kMaxDnsLabel = 63;

// The query datagram for the MX records of Domain (one trailing dot
// allowed): header with ID and RD set, one question of type MX, class IN.
// An empty label, a label over 63 bytes or a name over 255 bytes raises
// ENoSuchDomain.
std::string BuildMXQuery(std::string_view Domain, std::uint16_t Id);

// Reads an answer to BuildMXQuery(Domain, Id): the MX records of its answer
// section, sorted by preference (answer order among equals).  Log receives
// the notes on the header ("Authoritative Answer", "Response truncated",
// "Recursion available", "Error code N"); code 3 raises ENoSuchDomain,
// another code EResolverError.  A truncated answer (TC set) is
// read as far as it goes; one that holds no MX record at all says nothing
// of the domain's exchangers (a name server drops every record that does
// not fit whole) and raises EResolverError, never passing for a domain
// without any.
std::vector<TMXRec> ParseMXAnswer(std::string_view Packet, std::uint16_t Id, std::string_view Domain,
                                  const std::function<void(const std::string&)>& Log = {});

// The same into Records (cleared first).  When a record cannot be read,
// the ones read before it stay in Records, in answer order, and the error
// is raised.
void ReadMXAnswer(std::string_view Packet, std::uint16_t Id, std::string_view Domain, std::vector<TMXRec>& Records,
                  const std::function<void(const std::string&)>& Log = {});

}  // namespace qp
