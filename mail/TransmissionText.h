// The transmission form of a message: CR LF line ends, every line that
// begins with "." dot-stuffed, and the end line "." only at the end.  This
// is the form in which the post office stores a message file and in which
// the POP3 server sends it, so what is stored, what a listing counts and
// what a client receives agree.
//
// TTransmissionNormalizer brings any text into that form as it streams by,
// in pieces of any size, holding back only the few bytes whose meaning the
// next byte decides (a CR, a "." at the start of a line):
//   - a line ends at CR LF, at a bare CR or at a bare LF; every line end is
//     written as CR LF;
//   - a line that begins after a CR LF (or at the start) is already in
//     transmission form, its stuffing is the sender's: written as it is;
//   - a line that begins after a bare CR or LF was never a line to the
//     sender and so was never stuffed: a leading "." gets one more;
//   - a "." line after a CR LF is the end line only when it is the last
//     line of the text; followed by more text it is stuffed to "..";
//   - Finish writes the end line when the text did not end with one (with a
//     CR LF first when the text did not end with a line end).
// Text already in transmission form comes out byte for byte the same.
// Other bytes, NUL included, pass through.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace qp {

class TTransmissionNormalizer {
 public:
  // Appends the normalised text of data to out.
  void Feed(std::string_view data, std::string& out);
  // Appends what was held back and the end line; call once, at the end.
  void Finish(std::string& out);

  // The octets a client keeps of what was written so far: without the end
  // line and without the first dot of each line that begins with "." (a
  // client takes it off).  Whole after Finish.
  std::uint64_t Octets() const { return written_ - stuffed_ - (finished_ ? kEndLine.size() : 0); }

 private:
  static constexpr std::string_view kEndLine = ".\r\n";
  enum class State {
    kLineStart,  // nothing of the current line seen yet
    kText,       // inside a line
    kTextCr,     // a CR ended the text: CR LF or a bare CR
    kDot,        // a "." began a line after CR LF: held
    kDotCr,      // that "." and a CR: held
    kDotLine,    // a whole "." line after CR LF: the end line if nothing follows
  };

  void Step(char c, std::string& out);
  void EndLine(bool clean, std::string& out);
  void Write(std::string_view bytes, std::string& out);

  State state_ = State::kLineStart;
  bool clean_ = true;          // the current line began after CR LF or at the start
  bool dotLineClean_ = false;  // the held "." line ended with CR LF
  bool finished_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t stuffed_ = 0;
};

// The whole text normalised at once (small texts: composed notices).
std::string NormalizeTransmissionText(std::string_view text);

// Streams in through the normaliser, handing each normalised piece to sink,
// a callable (std::string_view piece, bool last) -> bool: false stops the
// stream; the last piece ends with the end line.  Returns the octet count
// (of the whole text when the sink did not stop it).  Reads in blocks:
// memory stays bounded whatever the size of the message.
template <typename Sink>
std::uint64_t StreamNormalized(std::istream& in, Sink&& sink);

// The octet count of a stored message file as a client receives it.
// Raises std::ios_base::failure when the file cannot be read.
std::uint64_t TransmissionOctets(const std::string& fileName);

// Writes the normalised text read from in to the file to (replaced).
// Raises std::ios_base::failure when the file cannot be written.
void NormalizeTransmissionStream(std::istream& in, const std::string& to);

// --- template ---------------------------------------------------------------

inline constexpr std::size_t kTransmissionBlock = 64 * 1024;

template <typename Sink>
std::uint64_t StreamNormalized(std::istream& in, Sink&& sink) {
  TTransmissionNormalizer normalizer;
  std::string block(kTransmissionBlock, '\0');
  std::string out;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    out.clear();
    normalizer.Feed(std::string_view(block.data(), got), out);
    if (!out.empty() && !sink(std::string_view(out), false)) return normalizer.Octets();
  }
  if (in.bad()) throw std::ios_base::failure("the message text could not be read");
  out.clear();
  normalizer.Finish(out);
  sink(std::string_view(out), true);
  return normalizer.Octets();
}

}  // namespace qp
