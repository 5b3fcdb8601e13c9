// One mail address and an owned list of them.  A TmsMailAddress carries the
// display name and the address that a message names, plus the five further
// fields of a store recipient line (status, recipient kind, organisation,
// mail system, local-delivery mark) which only the message store reads.
// Assign copies the name and the address only; the store fields stay.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qp {

class TmsMailAddress {
 public:
  TmsMailAddress() = default;
  TmsMailAddress(const TmsMailAddress&) = delete;
  TmsMailAddress& operator=(const TmsMailAddress&) = delete;

  // Copies Name and Address; the other five fields keep their values.
  void Assign(const TmsMailAddress& Source);
  // Empties Name and Address.
  void Clear();

  // Every field holds at most 255 characters; longer values are cut.
  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value);
  const std::string& Address() const { return address_; }
  void SetAddress(const std::string& Value);
  // "Ready", "Sent", "Failed", "Bad Address".
  const std::string& Status() const { return status_; }
  void SetStatus(const std::string& Value);
  // "Main", "CC", "BCC".
  const std::string& SndType() const { return sndType_; }
  void SetSndType(const std::string& Value);
  const std::string& Org() const { return org_; }
  void SetOrg(const std::string& Value);
  // "Internet".
  const std::string& MailSystem() const { return mailSystem_; }
  void SetMailSystem(const std::string& Value);
  // "DW", "FX" or empty.
  const std::string& LocalOK() const { return localOK_; }
  void SetLocalOK(const std::string& Value);

 private:
  std::string name_;
  std::string address_;
  std::string status_;
  std::string sndType_;
  std::string org_;
  std::string mailSystem_;
  std::string localOK_;
};

// An ordered list that owns its addresses.
class TmsAddressList {
 public:
  TmsAddressList() = default;
  TmsAddressList(const TmsAddressList&) = delete;
  TmsAddressList& operator=(const TmsAddressList&) = delete;

  // The item at Index; EListError when Index is outside the list.
  TmsMailAddress& Items(int Index);
  const TmsMailAddress& Items(int Index) const;
  TmsMailAddress& operator[](int Index) { return Items(Index); }
  const TmsMailAddress& operator[](int Index) const { return Items(Index); }
  int Count() const { return static_cast<int>(items_.size()); }

  // Appends Item (the list takes it over); returns its index.
  int Add(std::unique_ptr<TmsMailAddress> Item);
  // Appends a new address with that Address and Name (address first);
  // returns its index.
  int AddAddress(const std::string& Address, const std::string& Name);
  // Frees the items, last to first.
  void Clear();
  // Replaces the items by copies of Source's (name and address only).
  void Assign(const TmsAddressList& Source);

 private:
  std::vector<std::unique_ptr<TmsMailAddress>> items_;
};

}  // namespace qp
