// Streaming normalisation of message text into its transmission form.
#include "mail/TransmissionText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/FullDisk.h"
#include "platform/UniqueFd.h"

namespace qp {

void TTransmissionNormalizer::Feed(std::string_view data, std::string& out) {
  std::size_t i = 0;
  while (i < data.size()) {
    if (state_ == State::kText) {
      // The bulk of a line goes through in one piece.
      const std::size_t end = data.find_first_of("\r\n", i);
      const std::size_t stop = end == std::string_view::npos ? data.size() : end;
      Write(data.substr(i, stop - i), out);
      i = stop;
      if (i == data.size()) break;
    }
    Step(data[i], out);
    ++i;
  }
}

void TTransmissionNormalizer::Step(char c, std::string& out) {
  switch (state_) {
    case State::kLineStart:
      if (c == '.') {
        if (clean_) {
          state_ = State::kDot;
          return;
        }
        // Never a line to the sender, so never stuffed.
        Write("..", out);
        ++stuffed_;
        state_ = State::kText;
        return;
      }
      if (c == '\r' || c == '\n') break;
      Write(std::string_view(&c, 1), out);
      state_ = State::kText;
      return;
    case State::kText:
      break;
    case State::kTextCr:
      if (c == '\n') {
        EndLine(true, out);
        return;
      }
      EndLine(false, out);  // a bare CR
      Step(c, out);
      return;
    case State::kDot:
      if (c == '\r') {
        state_ = State::kDotCr;
      } else if (c == '\n') {
        dotLineClean_ = false;
        state_ = State::kDotLine;
      } else {
        Write(".", out);  // the sender's stuffing: the client takes one dot off
        ++stuffed_;
        state_ = State::kText;
        Step(c, out);
      }
      return;
    case State::kDotCr:
      dotLineClean_ = c == '\n';
      state_ = State::kDotLine;
      if (c != '\n') Step(c, out);
      return;
    case State::kDotLine:
      // More text follows: the "." line was not the end line.
      Write("..", out);
      ++stuffed_;
      EndLine(dotLineClean_, out);
      Step(c, out);
      return;
  }
  // kLineStart or kText on a line end.
  if (c == '\r')
    state_ = State::kTextCr;
  else if (c == '\n')
    EndLine(false, out);
  else
    Write(std::string_view(&c, 1), out);
}

void TTransmissionNormalizer::EndLine(bool clean, std::string& out) {
  Write("\r\n", out);
  clean_ = clean;
  state_ = State::kLineStart;
}

void TTransmissionNormalizer::Write(std::string_view bytes, std::string& out) {
  out.append(bytes);
  written_ += bytes.size();
}

void TTransmissionNormalizer::Finish(std::string& out) {
  if (finished_) return;
  if (state_ == State::kText || state_ == State::kTextCr) EndLine(false, out);
  // A held "." line (ended or not) is the last line: it is the end line.
  Write(kEndLine, out);
  state_ = State::kLineStart;
  finished_ = true;
}

std::string NormalizeTransmissionText(std::string_view text) {
  TTransmissionNormalizer normalizer;
  std::string out;
  out.reserve(text.size() + 3);
  normalizer.Feed(text, out);
  normalizer.Finish(out);
  return out;
}

std::uint64_t TransmissionOctets(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw std::ios_base::failure("Cannot open file " + fileName);
  return StreamNormalized(in, [](std::string_view, bool) { return true; });
}

void NormalizeTransmissionStream(std::istream& in, const std::string& to) {
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) throw std::ios_base::failure("Cannot create file " + to);
  // Written in blocks, as a file stream would.
  constexpr std::size_t kBlock = 64 * 1024;
  std::string block;
  int error = 0;
  const auto flush = [&] {
    if (error == 0) error = platform::DiskWriteAll(out.get(), block);
    block.clear();
    return error == 0;
  };
  StreamNormalized(in, [&](std::string_view piece, bool) {
    block.append(piece);
    return block.size() < kBlock || flush();
  });
  if (error == 0) flush();
  if (error == 0) error = out.close();
  if (error != 0) throw std::ios_base::failure("Cannot write file " + to + ": " + std::strerror(error));
}

}  // namespace qp
