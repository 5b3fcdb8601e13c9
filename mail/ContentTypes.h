// Content types of file extensions, from the system's MIME type table
// (/etc/mime.types: a type, then the extensions that carry it).  Extensions
// are matched without regard to letter case; when an extension is listed
// twice, the later line holds.  Unknown extensions and names without one give
// "application/octet-stream".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qp {

class TMimeTypeTable {
 public:
  // An empty table; Load adds the lines of a mime.types file and returns
  // false when the file cannot be read.
  bool Load(const std::string& Path);
  // The type of an extension such as ".txt" (letter case ignored); empty
  // when unknown.
  std::string Lookup(std::string_view Extension) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The table read once from /etc/mime.types.
const TMimeTypeTable& SystemMimeTypes();

// The extension of a file name: from its last "." on, when that dot stands
// after the last "/", "\" and ":"; otherwise empty.
std::string FileExtension(std::string_view FileName);

// The content type registered for the file's extension, else
// "application/octet-stream".
std::string GetContentType(std::string_view FileName);

}  // namespace qp
