// File names and header texts of the fax engine.
#include "comm/fax/FaxNames.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace qp::comm {

namespace {

// Tries prefix plus a four-digit counter from 0001 to 9999 and returns the first path that does
// not exist. For example, folder "/in", prefix "0315" and extension "QKF" give "/in/03150001.QKF",
// or "/in/03150002.QKF" if that one is taken.
std::string FirstFreeName(const AbstractFaxData& fax, const std::string& prefix) {
  std::string folder = fax.DestinationDir.empty() ? "" : AddBackslash(fax.DestinationDir);
  for (int counter = 1; counter < 10000; ++counter) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", counter);
    std::string name = folder + prefix + digits + "." + fax.FaxFileExt;
    std::error_code ec;
    // With the error_code overload a failed check does not throw; exists then returns false, so
    // the name counts as free.
    if (!std::filesystem::exists(name, ec)) return name;
  }
  // This fallback uses neither the folder nor the configured extension.
  return "NONAME.QKF";
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

}  // namespace

std::string NextFaxNameByDate(const AbstractFaxData& fax) {
  std::tm tm = LocalNow();
  // Room for any two ints, so the month and day can never be cut short.
  char prefix[24];
  // tm_mon counts from 0, hence the +1: 15 March gives "0315".
  std::snprintf(prefix, sizeof prefix, "%02d%02d", tm.tm_mon + 1, tm.tm_mday);
  return FirstFreeName(fax, prefix);
}

std::string NextFaxNameByCount(const AbstractFaxData& fax) { return FirstFreeName(fax, "FAX"); }

std::string AddBackslash(const std::string& path) {
  // A trailing ':' or '/' already ends the folder, and an empty text stays empty, so a bare file
  // name never becomes "/name".
  if (path.empty() || path.back() == ':' || path.back() == '/') return path;
  return path + "/";
}

std::string DefaultExtension(const std::string& name, const std::string& extension) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // An extension counts only when the last dot lies after the last slash. So "dir.v2/fax" becomes
  // "dir.v2/fax.QKF", while "fax.qkf" and "fax." come back unchanged.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return name;
  return name + "." + extension;
}

std::string ExpandHeaderTags(const std::string& text, const HeaderTagValues& values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out += text[i];
      continue;
    }
    // A lone "$" at the very end is dropped, not copied.
    if (i + 1 >= text.size()) break;
    // The letter is consumed here, so "$$" yields nothing, and "$p of $N" with Page "2" and 3
    // total pages gives "2 of 3".
    char tag = static_cast<char>(std::toupper(static_cast<unsigned char>(text[++i])));
    switch (tag) {
      case 'D': out += values.Date; break;
      case 'T': out += values.Time; break;
      case 'I': out += values.StationId; break;
      case 'S': out += values.Title; break;
      case 'R': out += values.Recipient; break;
      case 'F': out += values.Sender; break;
      case 'N': out += std::to_string(values.TotalPages); break;
      case 'P': out += values.Page; break;
      default: break;
    }
  }
  return out;
}

HeaderTagValues SessionTagValues(const AbstractFaxData& fax) {
  HeaderTagValues v;
  std::tm tm = LocalNow();
  char date[16], time[16];
  std::strftime(date, sizeof date, "%d.%m.%Y", &tm);
  std::strftime(time, sizeof time, "%H:%M", &tm);
  v.Date = date;
  v.Time = time;
  v.StationId = fax.LocalStationId;
  v.Title = fax.HeaderTitle;
  v.Recipient = fax.HeaderRecipient;
  v.Sender = fax.HeaderSender;
  v.TotalPages = fax.TotalPages + fax.CoverPages;
  if (fax.CoverPages == 0) v.Page = std::to_string(fax.CurrentPage);
  else if (fax.CoverInProgress) v.Page = "1";
  else v.Page = std::to_string(fax.CurrentPage + 1);
  return v;
}

int SeekPageHeader(std::fstream& file, std::int32_t page) {
  // Clears eof or fail bits left by earlier I/O, which would otherwise make the seek and the read
  // fail at once.
  file.clear();
  file.seekg(0);
  unsigned char header[64];
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return -100;
  // The page count is a little-endian 16-bit value at bytes 32 and 33 of the main header. The
  // first page's offset is a 32-bit value at bytes 34 to 37.
  std::int32_t count = header[32] | (header[33] << 8);
  if (page < 1 || page > count) return -100;
  // The top byte is widened to unsigned before the shift, because an unsigned char promoted to int
  // and shifted by 24 could overflow.
  std::uint32_t offset = header[34] | (header[35] << 8) | (header[36] << 16) |
                         (static_cast<std::uint32_t>(header[37]) << 24);
  for (std::int32_t p = 1; p < page; ++p) {
    unsigned char ph[16];
    file.seekg(offset);
    if (!file.read(reinterpret_cast<char*>(ph), sizeof ph)) {
      file.clear();
      return -100;
    }
    std::uint32_t length = ph[0] | (ph[1] << 8) | (ph[2] << 16) |
                           (static_cast<std::uint32_t>(ph[3]) << 24);
    // Each page is a 16-byte page header followed by length bytes of data. Starting at offset 64
    // with pages of 1000 and 500 bytes, page 3 starts at 64+1016+516 = 1596.
    offset += 16 + length;
  }
  file.seekg(offset);
  // Both positions are set, so the caller may either read or rewrite the page header here.
  file.seekp(offset);
  // Every failure, whether a bad page number or a short read, returns -100.
  return file ? 0 : -100;
}

}  // namespace qp::comm
