// Recipient and attachment line codecs.
#include "store/RecLines.h"

#include <array>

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

}  // namespace

int ParseRecLine(std::string_view line, TRecInfo& info) {
  if (CountTabs(line) < kRecipientLineMinTabs) return -1;
  auto f = LeadingFields<kRecipientFieldCount>(line);
  info.Name = f[kRecName];
  info.SndType = f[kRecSndType];
  info.Org = f[kRecOrg];
  info.Status = f[kRecStatus];
  info.MailSystem = f[kRecMailSystem];
  info.Address = f[kRecAddress];
  info.LocalOK = f[kRecLocalOK];
  return 0;
}

int ParseAttachLine(std::string_view line, TAttInfo& info) {
  if (CountTabs(line) < kAttachLineMinTabs) return -1;
  auto f = LeadingFields<kAttachFieldCount>(line);
  info.StoredName = f[kAttStoredName];
  info.FileName = f[kAttFileName];
  info.Field3 = f[kAttField3];
  info.Field4 = f[kAttField4];
  info.Field5 = f[kAttField5];
  info.Field6 = f[kAttField6];
  info.Field7 = f[kAttField7];
  info.Field8 = f[kAttField8];
  return 0;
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
