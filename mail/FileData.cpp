// Whole-file reads and writes with the mail model's file errors.
#include "mail/FileData.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "mail/MailErrors.h"

namespace qp {

// Reads the whole file as raw bytes, so line breaks stay as stored and an empty file gives an
// empty string. Failing to open, or a read error (bad), raises EFOpenError with the system's
// reason text.
std::string LoadFileData(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EFOpenError(FileName, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EFOpenError(FileName, std::strerror(errno));
  return data;
}

void SaveFileData(const std::string& FileName, const std::string& Data) {
  std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
  if (!out) throw EFCreateError(FileName, std::strerror(errno));
  // The file is opened with trunc, so an existing file is emptied first even if this write then
  // fails.
  out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
  // Closing before the check lets a failed final flush show up in the stream state and raise
  // EFCreateError.
  out.close();
  if (!out) throw EFCreateError(FileName, std::strerror(errno));
}

void CopyFileData(const std::string& From, const std::string& To) {
  std::ifstream in(From, std::ios::binary);
  if (!in) throw EFOpenError(From, std::strerror(errno));
  std::ofstream out(To, std::ios::binary | std::ios::trunc);
  if (!out) throw EFCreateError(To, std::strerror(errno));
  // Inserting a streambuf that yields no characters sets failbit on out, so an empty source is
  // skipped; otherwise the check after close would wrongly report that To could not be created.
  if (in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();
  if (in.bad()) throw EFOpenError(From, std::strerror(errno));
  out.close();
  if (!out) throw EFCreateError(To, std::strerror(errno));
}

}  // namespace qp
