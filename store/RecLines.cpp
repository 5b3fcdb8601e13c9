// Recipient and attachment line codecs.
#include "store/RecLines.h"

#include <array>
#include <iterator>

#include "mail/StoredContent.h"
#include "store/StoreLines.h"

namespace qp {

namespace {

// The first N fields of line, each up to the next TAB; missing ones empty.
template <std::size_t N>
std::array<std::string, N> LeadingFields(std::string_view line) {
  std::array<std::string, N> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < N && start <= line.size(); ++i) {
    std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields[i] = std::string(line.substr(start));
      break;
    }
    fields[i] = std::string(line.substr(start, tab - start));
    start = tab + 1;
  }
  return fields;
}

// A field position of a line and the member that holds it.
template <typename Info>
struct FieldMember {
  int field;
  std::string Info::*member;
};

constexpr FieldMember<TRecInfo> kRecMembers[] = {
    {kRecName, &TRecInfo::Name},       {kRecSndType, &TRecInfo::SndType},
    {kRecOrg, &TRecInfo::Org},         {kRecStatus, &TRecInfo::Status},
    {kRecMailSystem, &TRecInfo::MailSystem}, {kRecAddress, &TRecInfo::Address},
    {kRecLocalOK, &TRecInfo::LocalOK},
};
static_assert(std::size(kRecMembers) == kRecipientFieldCount);

constexpr FieldMember<TAttInfo> kAttMembers[] = {
    {kAttStoredName, &TAttInfo::StoredName}, {kAttFileName, &TAttInfo::FileName},
    {kAttField3, &TAttInfo::Field3},         {kAttField4, &TAttInfo::Field4},
    {kAttField5, &TAttInfo::Field5},         {kAttField6, &TAttInfo::Field6},
    {kAttField7, &TAttInfo::Field7},         {kAttField8, &TAttInfo::Field8},
};
static_assert(std::size(kAttMembers) == kAttachFieldCount);

// Fills the members of info from the leading fields of line; -1, info
// unchanged, when the line has fewer than minTabs TABs.
template <typename Info, std::size_t N>
int ParseFields(std::string_view line, int minTabs, const FieldMember<Info> (&members)[N],
                Info& info) {
  if (CountTabs(line) < minTabs) return -1;
  auto fields = LeadingFields<N>(line);
  for (const auto& [field, member] : members) info.*member = fields[field];
  return 0;
}

}  // namespace

int ParseRecLine(std::string_view line, TRecInfo& info) {
  return ParseFields(line, kRecipientLineMinTabs, kRecMembers, info);
}

int ParseAttachLine(std::string_view line, TAttInfo& info) {
  return ParseFields(line, kAttachLineMinTabs, kAttMembers, info);
}

std::string AttachmentContentType(const TAttInfo& info) {
  if (IsMimeType(info.Field3)) return info.Field3;
  if (IsMimeType(info.Field4)) return info.Field4;
  return {};
}

std::string BuildRecLine(const TmsMailAddress& address) {
  return MakeRecipientLine(address.Name(), address.SndType(), address.Org(), address.Status(),
                           address.MailSystem(), address.Address(), address.LocalOK());
}

std::string ReplaceStoredName(std::string_view line, std::string_view storedName) {
  std::size_t tab = line.find('\t');
  std::string out(storedName);
  if (tab != std::string_view::npos) out += line.substr(tab);
  return out;
}

}  // namespace qp
