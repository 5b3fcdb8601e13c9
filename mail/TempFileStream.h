// TTempFileStream: a read-write file stream on a new unique file in the
// system's temporary directory (name "ms" followed by a unique part and
// ".tmp"); the file is closed and deleted when the stream goes away.  The
// SMTP client composes the message it sends into one.
#pragma once

#include <fstream>
#include <string>

namespace qp {

class TTempFileStream : public std::fstream {
 public:
  // Creates the file; EFCreateError when no temporary file can be made.
  TTempFileStream();
  // Closes the file and deletes it; a failing delete is ignored.
  ~TTempFileStream() override;
  TTempFileStream(const TTempFileStream&) = delete;
  TTempFileStream& operator=(const TTempFileStream&) = delete;

  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
};

}  // namespace qp
