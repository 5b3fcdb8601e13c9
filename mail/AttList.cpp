// One attachment of a message and an owned list of them.
#include "mail/AttList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "mail/ContentTypes.h"
#include "mail/EncodedWords.h"
#include "mail/FileData.h"
#include "mail/MailErrors.h"
#include "mail/MessageComposer.h"
#include "platform/AsciiText.h"

namespace qp {

namespace {

TAttEncoding EncodingForType(const std::string& ContentType) {
  // Types are compared in upper case, so "Text/Html" picks quoted-printable as "text/html" does.
  const std::string type = AsciiUpper(ContentType);
  if (type == "TEXT/PLAIN" || type == "TEXT/RTF" || type == "TEXT/HTML") return aeQuotedPrintable;
  if (type == "MESSAGE/RFC822") return ae7Bit;
  return aeBase64;
}

}  // namespace

// A "/" inside an encoded word ("=?UTF-8?B?0J/R...?=", as mail programs
// write names that are not ASCII) is Base64 text, not a path; a ":" ends
// only a drive ("C:name"), and is part of a name like "Screenshot from
// 2019-03-01 10:30:00.png".
std::string FileNamePart(const std::string& Name) {
  std::size_t start = 0;
  // Only a letter followed by ":" at the very start is skipped as a drive; "C:docs\report.txt"
  // starts at 2, then the "\" at 6 moves start to 7, giving "report.txt".
  if (Name.size() >= 2 && Name[1] == ':' && std::isalpha(static_cast<unsigned char>(Name[0]))) start = 2;
  for (std::size_t i = start; i < Name.size();) {
    // A whole encoded word is stepped over at once, so a "/" or "\" inside it never moves start.
    if (const std::size_t end = EncodedWordEnd(Name, i); end != std::string::npos) {
      i = end;
      continue;
    }
    if (Name[i] == '/' || Name[i] == '\\') start = i + 1;
    ++i;
  }
  return Name.substr(start);
}

std::string AttachmentBaseName(const std::string& Name) {
  std::string base = FileNamePart(Name);
  // Dropping "." and ".." means the base name can never point at a directory.
  if (base == "." || base == "..") return {};
  return base;
}

std::string CutFileName(std::string Name) {
  // Decoding is tried only for a name too long to keep that holds "=?", and it is kept only when
  // it changed something, has no control bytes and is valid UTF-8.
  if (Name.size() > kShortStringMax && Name.find("=?") != std::string::npos) {
    std::string decoded = DecodeHeaderWords(Name);
    const bool plain = std::none_of(decoded.begin(), decoded.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (decoded != Name && plain && IsUtf8(decoded)) Name = std::move(decoded);
  }
  if (Name.size() <= kShortStringMax) return Name;
  const std::size_t baseStart = Name.size() - FileNamePart(Name).size();
  const std::size_t dot = Name.rfind('.');
  // The dot must come after the start of the file-name part, so a dot in a directory, or a leading
  // dot as in ".profile", is not an extension; the extension's length includes its dot.
  const bool hasExtension =
      dot != std::string::npos && dot > baseStart && Name.size() - dot <= kMaxKeptExtension;
  const std::string extension = hasExtension ? Name.substr(dot) : std::string();
  // The rest is cut to the limit minus the extension: a 4-byte ".pdf" leaves room for the limit
  // less 4 bytes, so the result is the limit long, or shorter after a UTF-8 step back.
  std::size_t keep = kShortStringMax - extension.size();
  // A character's continuation bytes are 10xxxxxx: step back to its first.
  if (IsUtf8(Name))
    while (keep > 0 && (static_cast<unsigned char>(Name[keep]) & 0xC0) == 0x80) --keep;
  Name.resize(keep);
  return Name + extension;
}

std::string LowerFileNamePart(const TmsAttItem& Item) { return AsciiLower(FileNamePart(Item.FileName())); }

void TmsAttItem::SetFileName(const std::string& Name) {
  // The name is stored even when empty, but an empty name then returns and leaves the content
  // type, its parameters and the encoding as they were.
  fileName_ = CutFileName(Name);
  if (Name.empty()) return;
  // A name given as encoded words shows its extension once decoded.
  contentType_ = CutShort(GetContentType(DecodeHeaderWords(fileName_)));
  typeParams_.clear();
  encoding_ = EncodingForType(contentType_);
}

void TmsAttItem::SetContentType(const std::string& Value) {
  contentType_ = CutShort(Value);
  typeParams_.clear();
}

TmsAttItem::~TmsAttItem() {
  if (dataFile_.empty()) return;
  std::error_code ignored;  // a file that cannot be removed is left to the store's sweeper
  std::filesystem::remove(dataFile_, ignored);
}

void TmsAttItem::SetDataFile(std::string Name) { dataFile_ = std::move(Name); }

void TmsAttItem::Assign(const TmsAttItem& Source) {
  if (&Source == this) return;
  // A source's data file is read into Data and DataFile is not copied, so the copy owns no file,
  // and neither destructor removes a file the other still uses.
  data_ = Source.dataFile_.empty() ? Source.data_ : LoadFileData(Source.dataFile_);
  contentType_ = Source.contentType_;
  typeParams_ = Source.typeParams_;
  encoding_ = Source.encoding_;
  fileName_ = Source.fileName_;
}

TmsAttItem& TmsAttList::Items(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return *items_[static_cast<std::size_t>(Index)];
}

const TmsAttItem& TmsAttList::Items(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Index);
  return *items_[static_cast<std::size_t>(Index)];
}

int TmsAttList::Add(std::unique_ptr<TmsAttItem> Item) {
  items_.push_back(std::move(Item));
  // The new item's index is the old count.
  return Count() - 1;
}

int TmsAttList::AddFile(const std::string& FileName) { return AddFileAs(FileName, FileName); }

int TmsAttList::AddFileAs(const std::string& SourceFile, const std::string& Name) {
  auto item = std::make_unique<TmsAttItem>();
  // If LoadFileData throws, the unique_ptr frees the half-built item and the list stays unchanged;
  // the item has no data file, so nothing is removed from disk.
  item->SetFileName(Name);
  item->Data() = LoadFileData(SourceFile);
  return Add(std::move(item));
}

void TmsAttList::Clear() {
  while (!items_.empty()) items_.pop_back();
}

void TmsAttList::Assign(const TmsAttList& Source) {
  // Without this check, Clear would empty Source before it was copied.
  if (&Source == this) return;
  Clear();
  for (const auto& source : Source.items_) {
    auto item = std::make_unique<TmsAttItem>();
    item->Assign(*source);
    items_.push_back(std::move(item));
  }
}

}  // namespace qp
