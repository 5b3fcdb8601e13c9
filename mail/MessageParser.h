// The message parser: turns one stored RFC 822 message into the fields of a
// message component: sender, recipients, subject, priority, header lines,
// body lines, character set, transfer style and attachments with their
// decoded data.  It reads MIME messages (a single part, or a multipart
// whose first text part is the body and whose other parts are attachments;
// a multipart/alternative as the first part gives the body and its
// alternative forms, any other nested multipart is one attachment that
// keeps its bytes), Base64, quoted-printable and "x-uue" parts, and plain
// messages that carry uuencoded blocks between their lines of text.  When
// the structure cannot be followed it keeps what it has, adds an
// explanation to the body and attaches the whole original message as
// "original.eml".
//
// The message is read line by line from its stream, never copied into
// memory whole.  More than kMaxMimeParts parts is a structure error.
//
// The message component calls ParseMessage (declared in mail/Message.h);
// the decoder below is what it uses.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "mail/Headers.h"
#include "mail/Message.h"
#include "mail/MessageLineReader.h"

namespace qp {

// Size bound of the MIME walk.
inline constexpr std::size_t kMaxMimeParts = 10000;

// A structure error of the parse (57107-57111); Decode catches it and keeps
// the original message as an attachment.
class EMessageParserError : public Exception {
 public:
  explicit EMessageParserError(int Number);
  int Number() const { return number_; }

 private:
  int number_;
};

class TmsCustomDecoder {
 public:
  // Reads Source from its start.  The caller then sets Message.
  explicit TmsCustomDecoder(std::istream& Source);
  virtual ~TmsCustomDecoder();
  TmsCustomDecoder(const TmsCustomDecoder&) = delete;
  TmsCustomDecoder& operator=(const TmsCustomDecoder&) = delete;

  void SetMessage(TmsCustomMessage* Value) { message_ = Value; }
  TmsCustomMessage* Message() const { return message_; }

  // Parses the message into Message (which is not cleared first).  Errors
  // reading the header block and those of ProcessHeaders reach the caller;
  // structure and decoding errors end in the "original.eml" attachment.
  void Decode();

  // The message's own header lines, as read.
  const TmsHeaders& Headers() const { return headers_; }

 protected:
  // Fills the message's header fields from Headers() through the
  // message's own GetHeaderInfo (mail or news).
  virtual void ProcessHeaders();

 private:
  struct Level {
    std::string delimiter;  // "--" and the boundary
    bool alternative;       // inside a multipart/alternative
  };
  enum class LineKind { Data, Open, Close, End };
  struct Stop {
    LineKind kind;
    std::size_t level;  // index into levels_ for Open and Close
  };

  void ReadHeaderLines(TmsHeaders& List);
  [[noreturn]] void RaiseError(int Number) const;
  void HandleError(const std::string& Text);

  void DecodeMIME();
  void DecodeMultipart();
  void DecodeSinglePartText();
  void DecodeSinglePartAttachment();
  void DecodePlain();
  void DecodePlainFrom(std::string BeginLine);
  void DecodeUUBlock(const std::string& BeginLine);

  // The multipart walk.
  Stop Classify(std::string_view Line) const;
  Stop SkipToDelimiter();
  bool EnterNested(const std::string& PartType);
  Stop ReadBodyPart(const std::string& TransferEncoding);
  std::unique_ptr<TmsAttItem> NewAttachment(const TmsHeaders& PartHeaders, const std::string& Type,
                                            bool Alternative);
  Stop ReadAttachment(const TmsHeaders& PartHeaders, const std::string& Type, bool Alternative);
  bool FinishPart(Stop At);

  bool IsUUBlockStart(std::string_view Line);
  std::string GeneratedName(bool Alternative) const;

  // The body within the message's body limit: ClearBody starts it anew,
  // AddBodyLine keeps a line while the limit allows.
  void ClearBody();
  void AddBodyLine(std::string_view Line);
  // The data file of the next attachment when the message keeps them in
  // files ("" when it keeps them in memory).
  std::string NextDataFile();

  TMessageLineReader reader_;
  TmsHeaders headers_;
  TmsHeaders partHeaders_;
  TmsCustomMessage* message_ = nullptr;
  std::vector<Level> levels_;
  std::size_t parts_ = 0;
  bool topAlternative_ = false;
  std::size_t bodyBytes_ = 0;  // of the lines kept, line ends counted
  bool bodyCut_ = false;       // a line was not kept
  int dataFiles_ = 0;
};

}  // namespace qp
