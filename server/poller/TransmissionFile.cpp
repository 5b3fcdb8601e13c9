// Writing retrieved data in transmission form.
#include "server/poller/TransmissionFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ios>

#include "platform/FullDisk.h"

namespace qp {

TTransmissionFileBuf::TTransmissionFileBuf(const std::string& fileName)
    : fd_(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
  if (!fd_.valid()) throw std::ios_base::failure("Error creating file: " + fileName);
  // The spare room lets one feed pass kBlockSize before draining without growing the buffer.
  out_.reserve(kBlockSize + 1024);
}

bool TTransmissionFileBuf::Drain() {
  std::size_t done = 0;
  // Short and interrupted writes are retried until out_ is written. A write of zero bytes becomes
  // EIO so the loop cannot spin. out_ is cleared even after a failure, and errno keeps the error.
  while (error_ == 0 && done < out_.size()) {
    const ssize_t n = platform::DiskWrite(fd_.get(), out_.data() + done, out_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error_ = errno;
    } else if (n == 0) {
      error_ = EIO;
    }
  }
  out_.clear();
  if (error_ != 0) errno = error_;
  return error_ == 0;
}

std::streamsize TTransmissionFileBuf::xsputn(const char* s, std::streamsize n) {
  // After the first failure every write reports 0 bytes, which makes the ostream set badbit.
  if (error_ != 0) return 0;
  normalizer_.Feed(std::string_view(s, static_cast<std::size_t>(n)), out_);
  if (out_.size() >= kBlockSize && !Drain()) return 0;
  return n;
}

TTransmissionFileBuf::int_type TTransmissionFileBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

// Nothing is drained here; only the error state is reported.
int TTransmissionFileBuf::sync() { return error_ == 0 ? 0 : -1; }

bool TTransmissionFileBuf::Finish() {
  if (error_ == 0) {
    normalizer_.Finish(out_);
    Drain();
  }
  // The file is closed even after a failure; a nonzero close result becomes Error() only when no
  // earlier error is held.
  const int closed = fd_.close();
  if (error_ == 0 && closed != 0) error_ = closed;
  return error_ == 0;
}

}  // namespace qp
