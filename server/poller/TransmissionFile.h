// The data of a RETR written to the retrieved file in transmission form as
// it arrives (see mail/TransmissionText.h): the message is stored as the
// SMTP server stores what it receives, without a second file for the data
// as it came and a second pass over it.
#pragma once

#include <streambuf>
#include <string>

#include "mail/TransmissionText.h"
#include "platform/UniqueFd.h"

namespace qp {

class TTransmissionFileBuf : public std::streambuf {
 public:
  // Creates the file anew; raises std::ios_base::failure "Error creating
  // file: <name>" when it cannot be made.
  explicit TTransmissionFileBuf(const std::string& fileName);

  // Writes what the normaliser held back and the end line, and closes the
  // file.  False when a write or the close failed; Error() then holds the
  // system's error number (ENOSPC for a full disk).
  bool Finish();
  int Error() const { return error_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  // Blocks of about this size go to the file at a time.
  static constexpr std::size_t kBlockSize = 64 * 1024;
  bool Drain();

  platform::UniqueFd fd_;
  TTransmissionNormalizer normalizer_;
  std::string out_;
  int error_ = 0;
};

}  // namespace qp
