// DNS query writer and bounded answer reader for MX lookups.
#include "inet/DnsAnswer.h"

#include <algorithm>
#include <cctype>

namespace qp {

namespace {

constexpr std::size_t kHeaderSize = 12;

// Raised inside the reader when the datagram ends before a field; a
// truncated answer (TC) stops there quietly, any other raises.
struct EndOfPacket {};

class PacketReader {
 public:
  explicit PacketReader(std::string_view Packet) : packet_(Packet) {}

  std::size_t Pos() const { return pos_; }
  void Seek(std::size_t Pos) {
    if (Pos > packet_.size()) throw EndOfPacket{};
    pos_ = Pos;
  }
  std::uint8_t U8() {
    if (pos_ >= packet_.size()) throw EndOfPacket{};
    return static_cast<std::uint8_t>(packet_[pos_++]);
  }
  std::uint16_t U16() {
    const std::uint16_t high = U8();
    return static_cast<std::uint16_t>(high << 8 | U8());
  }
  std::uint32_t U32() {
    const std::uint32_t high = U16();
    return high << 16 | U16();
  }

  // A name at the current position, with compression.  The position moves
  // past the name's bytes in place (up to and with its first pointer).
  std::string Name() {
    std::string name;
    std::size_t wireLength = 1;  // the final zero byte
    std::size_t at = pos_;
    std::size_t resume = 0;      // where reading goes on after a pointer
    bool jumped = false;
    std::size_t limit = at;      // a pointer must point before this
    for (;;) {
      if (at >= packet_.size()) throw EndOfPacket{};
      const auto length = static_cast<std::uint8_t>(packet_[at]);
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= packet_.size()) throw EndOfPacket{};
        const std::size_t target = (length & 0x3Fu) << 8 | static_cast<std::uint8_t>(packet_[at + 1]);
        if (target < kHeaderSize || target >= limit) throw EResolverError("Bad compression pointer in the answer");
        if (!jumped) resume = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) throw EResolverError("Bad label in the answer");
      if (length == 0) {
        pos_ = jumped ? resume : at + 1;
        return name;
      }
      wireLength += length + 1u;
      if (wireLength > kMaxDnsName) throw EResolverError("Name too long in the answer");
      if (at + 1 + length > packet_.size()) throw EndOfPacket{};
      name.append(packet_.substr(at + 1, length));
      name += '.';
      at += 1 + length;
      if (!jumped) limit = at;
    }
  }

 private:
  std::string_view packet_;
  std::size_t pos_ = 0;
};

bool SameName(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void Put16(std::string& Out, std::uint16_t Value) {
  Out += static_cast<char>(Value >> 8);
  Out += static_cast<char>(Value & 0xFF);
}

// Domain as its labels; the checks of a name that may be asked for.
std::vector<std::string_view> Labels(std::string_view Domain) {
  if (!Domain.empty() && Domain.back() == '.') Domain.remove_suffix(1);
  if (Domain.empty()) throw ENoSuchDomain("Invalid domain name: empty");
  std::vector<std::string_view> labels;
  std::size_t wire = 1;
  for (std::size_t start = 0;;) {
    const std::size_t dot = Domain.find('.', start);
    const std::string_view label = Domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) throw ENoSuchDomain("Invalid domain name: empty label");
    if (label.size() > kMaxDnsLabel) throw ENoSuchDomain("Invalid domain name: label over 63 bytes");
    wire += label.size() + 1;
    if (wire > kMaxDnsName) throw ENoSuchDomain("Invalid domain name: over 255 bytes");
    labels.push_back(label);
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// The name as the reader gives it back: every label followed by ".".
std::string ReadForm(std::string_view Domain) {
  std::string name;
  for (std::string_view label : Labels(Domain)) {
    name.append(label);
    name += '.';
  }
  return name;
}

void ReadQuestion(PacketReader& Reader, std::string_view Domain) {
  TQuestRec question;
  question.Name = Reader.Name();
  question.QType = Reader.U16();
  question.QClass = Reader.U16();
  if (!SameName(question.Name, ReadForm(Domain)) || question.QType != kDnsTypeMX || question.QClass != kDnsClassIN)
    throw EResolverError("The answer's question differs from the query");
}

// One record of the answer section; an MX record is appended to Out.
void ReadAnswer(PacketReader& Reader, std::vector<TMXRec>& Out) {
  TAnswerRec answer;
  answer.Name = Reader.Name();
  answer.Type = Reader.U16();
  answer.Class = Reader.U16();
  answer.TTL = Reader.U32();
  answer.RDLength = Reader.U16();
  const std::size_t dataEnd = Reader.Pos() + answer.RDLength;
  if (answer.Type == kDnsTypeMX) {
    TMXRec mx;
    mx.Preference = Reader.U16();
    mx.Exchange = Reader.Name();
    if (Reader.Pos() > dataEnd) throw EResolverError("Record data longer than its length");
    Reader.Seek(dataEnd);  // checks that all of it arrived
    Out.push_back(std::move(mx));
    return;
  }
  Reader.Seek(dataEnd);
}

}  // namespace

std::string BuildMXQuery(std::string_view Domain, std::uint16_t Id) {
  const std::vector<std::string_view> labels = Labels(Domain);
  TQuerySpec flags;
  flags.SetQR(false);
  flags.SetOpcode(0);
  flags.SetRD(true);
  std::string query;
  Put16(query, Id);
  Put16(query, flags.Flags());
  Put16(query, 1);  // QDCOUNT
  Put16(query, 0);
  Put16(query, 0);
  Put16(query, 0);
  for (std::string_view label : labels) {
    query += static_cast<char>(label.size());
    query.append(label);
  }
  query += '\0';
  Put16(query, kDnsTypeMX);
  Put16(query, kDnsClassIN);
  return query;
}

std::vector<TMXRec> ParseMXAnswer(std::string_view Packet, std::uint16_t Id, std::string_view Domain,
                                  const std::function<void(const std::string&)>& Log) {
  std::vector<TMXRec> records;
  ReadMXAnswer(Packet, Id, Domain, records, Log);
  return records;
}

void ReadMXAnswer(std::string_view Packet, std::uint16_t Id, std::string_view Domain, std::vector<TMXRec>& Records,
                  const std::function<void(const std::string&)>& Log) {
  auto log = [&](const std::string& Line) {
    if (Log) Log(Line);
  };
  PacketReader reader(Packet);
  std::vector<TMXRec>& records = Records;
  records.clear();
  bool truncated = false;
  try {
    const std::uint16_t id = reader.U16();
    const TQuerySpec flags(reader.U16());
    const std::uint16_t qdCount = reader.U16();
    const std::uint16_t anCount = reader.U16();
    reader.U16();  // NSCOUNT and ARCOUNT: those sections are not read
    reader.U16();
    if (id != Id) throw EResolverError("IDs of response and query differ");
    if (!flags.QR()) throw EResolverError("This is not response");
    if (flags.AA()) log("Authoritative Answer");
    truncated = flags.TC();
    if (truncated) log("Response truncated");
    if (flags.RA()) log("Recursion available");
    if (flags.RCODE() > 0) {
      const std::string text = "Error code " + std::to_string(flags.RCODE());
      log(text);
      if (flags.RCODE() == kDnsNameError) throw ENoSuchDomain(text);
      throw EResolverError(text);
    }
    if (qdCount != 1) throw EResolverError("The answer's question differs from the query");
    ReadQuestion(reader, Domain);
    for (unsigned i = 0; i < anCount; ++i) ReadAnswer(reader, records);
  } catch (const EndOfPacket&) {
    if (!truncated) throw EResolverError("The answer ends inside a record");
    log("Answer read as far as it goes");
  }
  // What did not fit was left out: an empty truncated answer is no answer.
  if (truncated && records.empty()) throw EResolverError("Response truncated before any MX record");
  std::stable_sort(records.begin(), records.end(),
                   [](const TMXRec& A, const TMXRec& B) { return A.Preference < B.Preference; });
}

}  // namespace qp
