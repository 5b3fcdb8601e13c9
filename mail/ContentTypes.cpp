// Content types by file extension from the system's MIME type table.
#include "mail/ContentTypes.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/AsciiText.h"

namespace qp {

namespace {

constexpr const char* kSystemTable = "/etc/mime.types";
constexpr const char* kFallbackType = "application/octet-stream";

}  // namespace

bool TMimeTypeTable::Load(const std::string& Path) {
  std::ifstream file(Path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string type;
    // Blank lines yield no first word; lines whose first word starts with "#" are comments.
    if (!(words >> type) || type.front() == '#') continue;
    std::string extension;
    while (words >> extension) {
      if (extension.front() == '#') break;  // a comment ends the line
      // Extensions are stored lower-cased with a leading dot, ready for FileExtension's result;
      // operator= lets a later line overwrite an earlier one.
      types_["." + AsciiLower(extension)] = type;
    }
  }
  // True means only that the file opened; a file with no usable lines still returns true and
  // leaves the table empty.
  return true;
}

std::string TMimeTypeTable::Lookup(std::string_view Extension) const {
  auto found = types_.find(AsciiLower(Extension));
  return found == types_.end() ? std::string() : found->second;
}

const TMimeTypeTable& SystemMimeTypes() {
  // The table is read once, on first use; a missing system file leaves it empty, so every lookup
  // falls back to application/octet-stream.
  static const TMimeTypeTable table = [] {
    TMimeTypeTable loaded;
    loaded.Load(kSystemTable);
    return loaded;
  }();
  return table;
}

std::string FileExtension(std::string_view FileName) {
  std::size_t dot = FileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::size_t separator = FileName.find_last_of("/\\:");
  // A separator after the last dot means the dot belongs to a directory: "a.b/c" gives "", while
  // "dir/x.tar.gz" gives ".gz".
  if (separator != std::string_view::npos && separator > dot) return {};
  return std::string(FileName.substr(dot));
}

std::string GetContentType(std::string_view FileName) {
  std::string extension = FileExtension(FileName);
  std::string type = extension.empty() ? std::string() : SystemMimeTypes().Lookup(extension);
  // Both an unknown extension and a bare "." (as in "report.") fall back to the default type.
  return type.empty() ? kFallbackType : type;
}

}  // namespace qp
