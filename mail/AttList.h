// One attachment of a message and an owned list of them.  An attachment holds
// its decoded bytes, the file name it is known by, its MIME content type and
// the transfer encoding the composer uses for it.  Setting the file name
// looks up the content type registered for its extension and picks the
// encoding from that type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mail/MailTypes.h"

namespace qp {

// The name without its directory: whatever follows the last "/", "\" or
// ":" (the whole name when it has none).
std::string FileNamePart(const std::string& Name);

// The file-name part of an attachment name taken from a message: whatever
// follows the last "/", "\" or ":"; "." and ".." give an empty name.  Names
// that a message supplies pass through here before a file is ever written
// under them, so "../../etc/passwd" can only ever be "passwd".
std::string AttachmentBaseName(const std::string& Name);

// Name as an attachment's file name of at most 255 bytes.  A longer name
// keeps its extension (the last "." of its file-name part and what
// follows, when that is at most kMaxKeptExtension bytes) and loses the end
// of what comes before it, cut between two characters when the name is
// UTF-8.  A name given as encoded words that decode to UTF-8 without
// control characters is decoded first: cutting their text would break them.
inline constexpr std::size_t kMaxKeptExtension = 32;
std::string CutFileName(std::string Name);

class TmsAttItem {
 public:
  TmsAttItem() = default;
  ~TmsAttItem();  // removes the data file it owns
  TmsAttItem(const TmsAttItem&) = delete;
  TmsAttItem& operator=(const TmsAttItem&) = delete;

  // The attachment's bytes, decoded; empty when they are in DataFile.
  std::string& Data() { return data_; }
  const std::string& Data() const { return data_; }
  // The file that holds the decoded bytes instead of Data (a message
  // parsed with an attachment file prefix); "" for none.  The item owns
  // the file: it is removed with the item.
  const std::string& DataFile() const { return dataFile_; }
  void SetDataFile(std::string Name);

  // The file name as given (it may hold a path).
  const std::string& FileName() const { return fileName_; }
  // Stores Name (CutFileName); a non-empty Name also sets ContentType to the type
  // registered for its extension and Encoding from that type:
  // text/plain, text/rtf, text/html -> aeQuotedPrintable,
  // message/rfc822 -> ae7Bit, any other -> aeBase64.
  void SetFileName(const std::string& Name);

  const std::string& ContentType() const { return contentType_; }
  // Stores Value (at most 255 characters); the type's parameters are
  // emptied.
  void SetContentType(const std::string& Value);
  // The parameters of a text part's type other than its name, as the part
  // came with them ("; charset=UTF-8; format=flowed"), of any length;
  // written after ContentType.  Setting the type or the name empties them.
  const std::string& TypeParams() const { return typeParams_; }
  void SetTypeParams(const std::string& Value) { typeParams_ = Value; }
  TAttEncoding Encoding() const { return encoding_; }
  void SetEncoding(TAttEncoding Value) { encoding_ = Value; }

  // Copies data (a data file's bytes into Data), content type and its
  // parameters, encoding and file name (nothing derived).
  void Assign(const TmsAttItem& Source);

 private:
  std::string data_;
  std::string dataFile_;
  std::string fileName_;
  std::string contentType_;
  std::string typeParams_;
  TAttEncoding encoding_ = ae7Bit;
};

// An ordered list that owns its attachments.
// An attachment's file name without directory, in lower case (the form in
// which the "_alt.", "_htmbody.htm" and "_rtfbody.rtf" names are recognised).
std::string LowerFileNamePart(const TmsAttItem& Item);

class TmsAttList {
 public:
  TmsAttList() = default;
  TmsAttList(const TmsAttList&) = delete;
  TmsAttList& operator=(const TmsAttList&) = delete;

  // The item at Index; EListError when Index is outside the list.
  TmsAttItem& Items(int Index);
  const TmsAttItem& Items(int Index) const;
  TmsAttItem& operator[](int Index) { return Items(Index); }
  const TmsAttItem& operator[](int Index) const { return Items(Index); }
  int Count() const { return static_cast<int>(items_.size()); }

  // Appends Item (the list takes it over); returns its index.
  int Add(std::unique_ptr<TmsAttItem> Item);
  // Attaches the file under its own name (SetFileName(FileName)).  A file
  // that cannot be read raises EFOpenError and nothing is added.
  int AddFile(const std::string& FileName);
  // Attaches the contents of SourceFile under Name (SetFileName(Name)).
  int AddFileAs(const std::string& SourceFile, const std::string& Name);
  // Frees the items and their data, last to first.
  void Clear();
  // Replaces the items by full copies of Source's, data included.
  void Assign(const TmsAttList& Source);

 private:
  std::vector<std::unique_ptr<TmsAttItem>> items_;
};

}  // namespace qp
