// The record types of the store's recipient and attachment lines and the
// codecs between them and the TAB-separated memo lines.
//
// A recipient line (one line of a record's TOREC memo) carries seven
// fields: name, send type, organisation, status, mail system, address and
// the local mark.  An attachment line (one line of ATTACH) carries at least
// nine; a reader takes the first eight, of which the first two are the
// stored file name and the name the message gave the attachment.  Readers
// take fields left to right, each up to the next TAB; a field past the end
// of the line is empty and text after the last field taken is ignored.  A
// line with too few TABs (5 for a recipient, 7 for an attachment) is
// refused and leaves the record untouched.
#pragma once

#include <string>
#include <string_view>

#include "mail/MailAddress.h"

namespace qp {

struct TRecInfo {
  std::string Name;
  std::string SndType;
  std::string Org;
  std::string Status;
  std::string MailSystem;
  std::string Address;
  std::string LocalOK;

  bool operator==(const TRecInfo&) const = default;
};

struct TAttInfo {
  std::string StoredName;
  std::string FileName;
  std::string Field3;
  std::string Field4;
  std::string Field5;
  std::string Field6;
  std::string Field7;
  std::string Field8;

  bool operator==(const TAttInfo&) const = default;
};

// 0 and info filled; -1 (info unchanged) when the line has fewer than 5 TABs.
int ParseRecLine(std::string_view line, TRecInfo& info);

// 0 and info filled; -1 (info unchanged) when the line has fewer than 7 TABs.
int ParseAttachLine(std::string_view line, TAttInfo& info);

// The content type an attachment line keeps: its third field (the SMTP
// server's layout) or else its fourth (the poller's), the first that is a
// MIME type; "" when neither is.
std::string AttachmentContentType(const TAttInfo& info);

// The seven fields of address joined by TAB, no line end.
std::string BuildRecLine(const TmsMailAddress& address);

// The line with its first field (the stored file name) replaced.
std::string ReplaceStoredName(std::string_view line, std::string_view storedName);

}  // namespace qp
