// One mail address and an owned list of them.
#include "mail/MailAddress.h"

#include "mail/MailErrors.h"
#include "mail/MailTypes.h"

namespace qp {

// Without this guard, copying onto itself would be harmless but pointless; only name and address
// are copied, so status, kind, organisation, mail system and local mark keep this object's values.
void TmsMailAddress::Assign(const TmsMailAddress& Source) {
  if (&Source == this) return;
  name_ = Source.name_;
  address_ = Source.address_;
}

void TmsMailAddress::Clear() {
  name_.clear();
  address_.clear();
}

// Every setter stores its value through CutShort, so a getter may return less than was passed in.
void TmsMailAddress::SetName(const std::string& Value) { name_ = CutShort(Value); }
void TmsMailAddress::SetAddress(const std::string& Value) { address_ = CutShort(Value); }
void TmsMailAddress::SetStatus(const std::string& Value) { status_ = CutShort(Value); }
void TmsMailAddress::SetSndType(const std::string& Value) { sndType_ = CutShort(Value); }
void TmsMailAddress::SetOrg(const std::string& Value) { org_ = CutShort(Value); }
void TmsMailAddress::SetMailSystem(const std::string& Value) { mailSystem_ = CutShort(Value); }
void TmsMailAddress::SetLocalOK(const std::string& Value) { localOK_ = CutShort(Value); }

// The index is checked before the owned pointer is dereferenced; the reference stays valid only
// while the item remains in the list.
TmsMailAddress& TmsAddressList::Items(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return *items_[static_cast<std::size_t>(Index)];
}

const TmsMailAddress& TmsAddressList::Items(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return *items_[static_cast<std::size_t>(Index)];
}

// The returned index is the new item's position, always the last one.
int TmsAddressList::Add(std::unique_ptr<TmsMailAddress> Item) {
  items_.push_back(std::move(Item));
  return Count() - 1;
}

int TmsAddressList::AddAddress(const std::string& Address, const std::string& Name) {
  auto item = std::make_unique<TmsMailAddress>();
  item->SetAddress(Address);
  item->SetName(Name);
  return Add(std::move(item));
}

// Popping from the back destroys the owned items last to first.
void TmsAddressList::Clear() {
  while (!items_.empty()) items_.pop_back();
}

// The guard matters here: Clear would otherwise destroy the source's items before they are copied.
// Each copy is a fresh address, so its store fields start empty.
void TmsAddressList::Assign(const TmsAddressList& Source) {
  if (&Source == this) return;
  Clear();
  for (const auto& source : Source.items_) {
    auto item = std::make_unique<TmsMailAddress>();
    item->Assign(*source);
    items_.push_back(std::move(item));
  }
}

}  // namespace qp
