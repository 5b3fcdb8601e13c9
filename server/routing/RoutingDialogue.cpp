// The routing SMTP dialogue, step by step with each step's table of error
// replies.
#include "server/routing/RoutingDialogue.h"

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>

#include "base/QelSocket.h"
#include "platform/AsciiText.h"

namespace qp {
namespace {

using TErrorTable = std::initializer_list<std::pair<const char*, const char*>>;

// Each table maps a reply code to the error text logged for it; a code found in a step's table
// closes the connection without sending QUIT.
const TErrorTable kGreetingErrors = {{"421", "421 The service is unavailable"}};

const TErrorTable kMailErrors = {
    {"421", "421 The service is unavailable"},
    {"451", "451 Local processing error"},
    {"452", "452 Unsufficient storage space."},
    {"500", "500 Unrecognized command"},
    {"501", "501 Syntax error in the parameters or arguments."},
    {"552", "552 The action was aborted because it exceeded the storage allocation."}};

// Used both for the reply to DATA and for the reply after the end-of-data mark.
const TErrorTable kDataErrors = {{"421", "421 The service is not available."},
                                 {"452", "452 Disk lacks sufficient space."},
                                 {"500", "500 Syntax error. Command not recognized."},
                                 {"501", "501 Syntax error in the parameters or arguments."},
                                 {"503", "503 Bad sequence of commands."},
                                 {"552", "552 Storage allocation exceeded."},
                                 {"554", "554 The transaction failed."}};

// These texts are reported when a step's reply does not come, and also by the step before it when
// that step's reply is neither expected nor listed: an unexpected greeting, for instance, is
// reported as kNoHeloReply.
constexpr const char* kNoGreeting = "421 The service is unavailable";
constexpr const char* kNoHeloReply = "421 The service is unavailable.";
constexpr const char* kNoMailReply = "421 Service is not available.";
constexpr const char* kNoRecipientReply = "Unrecognized error when accepting recipient.";
constexpr const char* kNoDataAck = "Time out waiting for ACK after sending data.";

// The recipient step's table names the recipient in some of its texts.
std::optional<std::string> RecipientError(const std::string& code, const std::string& r) {
  // Gives no text for 250, 251 or any unlisted code, so Run goes on to its own check of the
  // success codes.
  if (code == "421") return "421 The service is unavailable.";
  if (code == "450") return "450 Mail box " + r + " not available.";
  if (code == "451") return "451 Local processing error.";
  if (code == "452") return "452 Unsufficient disk place on disk.";
  if (code == "500") return "500 Syntax error. The command is unrecognized.";
  if (code == "501") return "501 Syntax error in the parameters or arguments.";
  if (code == "503") return "503 Bad sequence of commands.";
  if (code == "550") return "550 Mailbox " + r + " unavailable.";
  if (code == "551") return "551 User " + r + "not local try connect to...";
  if (code == "552") return "552 Storage space exceeded.";
  if (code == "553") return "553 Mailbox syntax is incorrect.";
  return std::nullopt;
}

// A linear scan where the first match wins; a success code or any unlisted code gives nothing.
std::optional<std::string> TableError(const TErrorTable& table, const std::string& code) {
  for (const auto& [listed, text] : table)
    if (code == listed) return std::string(text);
  return std::nullopt;
}

// In "250-first" the fourth character marks more lines to come; a line of three characters or
// fewer counts as the last one.
bool IsContinuation(const std::string& line) { return line.size() > 3 && line[3] == '-'; }

// A reply of more lines than this is none: the server would otherwise hold
// the storing thread for as long as it goes on sending them.
constexpr int kMaxReplyLines = 100;

// One whole reply: the lines of a multi-line reply are read up to its last
// line, which is returned; empty when no (complete) line came, when the
// whole reply did not come within the step's wait, or when it ran past
// kMaxReplyLines lines.
std::string ReadReply(TQelSocket& socket, int seconds) {
  // One deadline covers the whole reply, so a server that keeps sending continuation lines cannot
  // stretch the step's wait line by line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string line;
  // Example: "250-A" then "250 B" returns "250 B"; a hundredth continuation line ends the loop and
  // yields empty.
  for (int n = 0; n < kMaxReplyLines; ++n) {
    if (!socket.WaitForLineBy(line, seconds, deadline)) return {};
    if (!IsContinuation(line)) return line;
  }
  return {};
}

// A reply shorter than three characters comes back whole, so it matches no table and no success
// code and the step ends with QUIT.
std::string CodeOf(const std::string& reply) { return reply.substr(0, 3); }

bool ReadFileText(const std::string& path, std::string& text) {
  // Binary mode keeps the file's CR LF pairs as they are; on failure text is left untouched.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

bool IsEnvelopeLine(std::string_view line) {
  // "From " is matched with its letter case, "Return-Path:" without; the length test keeps the
  // slice within the line.
  return line.starts_with("From ") ||
         (line.size() >= 12 && AsciiIEquals(line.substr(0, 12), "Return-Path:"));
}

// Holds references only and lives just for one RunRoutingDialogue call, so the socket, copy and
// waits outlive it.
class TDialogue {
 public:
  TDialogue(TQelSocket& socket, const TRoutingCopy& copy, const TRoutingWaits& waits)
      : socket_(socket), copy_(copy), waits_(waits) {}

  std::optional<std::string> Run() {
    std::string reply = ReadReply(socket_, waits_.greeting);
    // Every step checks in the same order: silence, then the step's error codes, then the expected
    // code; only the last of these sends QUIT before closing.
    if (reply.empty()) return Close(kNoGreeting);
    if (auto error = TableError(kGreetingErrors, CodeOf(reply))) return Close(*error);
    if (CodeOf(reply) != "220") return Quit(kNoHeloReply);
    socket_.SendLine("HELO Quillpost");

    reply = ReadReply(socket_, waits_.helo);
    if (reply.empty()) return Close(kNoHeloReply);
    if (CodeOf(reply) != "250") return Quit(kNoMailReply);
    socket_.SendLine("MAIL FROM:<" + copy_.sender + ">");

    reply = ReadReply(socket_, waits_.mail);
    if (reply.empty()) return Close(kNoMailReply);
    if (auto error = TableError(kMailErrors, CodeOf(reply))) return Close(*error);
    if (CodeOf(reply) != "250") return Quit(kNoRecipientReply);
    socket_.SendLine("RCPT TO:<" + copy_.recipient + ">");

    reply = ReadReply(socket_, waits_.recipient);
    if (reply.empty()) return Close(kNoRecipientReply);
    if (auto error = RecipientError(CodeOf(reply), copy_.recipient)) return Close(*error);
    // 251 (user not local, will forward) counts as accepted, like 250.
    if (CodeOf(reply) != "250" && CodeOf(reply) != "251") return Quit(kNoRecipientReply);
    socket_.SendLine("DATA");
    return SendData();
  }

 private:
  std::optional<std::string> SendData() {
    std::string reply = ReadReply(socket_, waits_.data);
    // Close("") hands back an engaged but empty text, which the caller takes as nothing to log.
    if (reply.empty()) return Close("");
    if (auto error = TableError(kDataErrors, CodeOf(reply))) return Close(*error);
    if (CodeOf(reply) == "354") {
      std::string text;
      // A missing or unreadable file goes out as an empty message, that is, just the end-of-data
      // mark.
      if (!ReadFileText(copy_.messageFile, text)) text.clear();
      socket_.SendString(RoutedMessageText(text));
    } else {
      // A stray reply: the data are ended at once so that the server
      // answers within the step's time.
      socket_.SendLine(".");
    }

    reply = ReadReply(socket_, waits_.endOfData);
    if (reply.empty()) return Close(kNoDataAck);
    if (auto error = TableError(kDataErrors, CodeOf(reply))) return Close(*error);
    if (CodeOf(reply) != "250") return Close("");
    // No reply to QUIT is read; the 250 already means the copy was accepted.
    socket_.SendLine("QUIT");
    socket_.Close();
    return std::nullopt;
  }

  // Returns the text so each failure path closes and reports in one statement; the std::string
  // becomes an engaged optional.
  std::string Close(const std::string& error) {
    socket_.Close();
    return error;
  }

  std::string Quit(const std::string& error) {
    socket_.SendLine("QUIT");
    return Close(error);
  }

  TQelSocket& socket_;
  const TRoutingCopy& copy_;
  const TRoutingWaits& waits_;
};

}  // namespace

std::string RoutedMessageText(const std::string& fileText) {
  std::string text = fileText;
  // The first line runs up to its '\n', so a CR before it belongs to the line; the erase below
  // removes the '\n' too.
  const std::size_t firstEnd = text.find('\n');
  const std::string_view firstLine =
      std::string_view(text).substr(0, firstEnd == std::string::npos ? text.size() : firstEnd);
  if (IsEnvelopeLine(firstLine))
    text.erase(0, firstEnd == std::string::npos ? text.size() : firstEnd + 1);
  // Example: "Return-Path: <a@b>\r\nSubject: x\r\n\r\nhi" loses its first line, gains "\r\n" after
  // "hi" and then ".\r\n"; an envelope line with nothing after it leaves only ".\r\n".
  if (text.empty()) return ".\r\n";
  // A text that already ends in the mark is sent as it is, so the mark is never doubled.
  if (text == ".\r\n" || text.ends_with("\r\n.\r\n")) return text;
  if (!text.ends_with("\r\n")) text += "\r\n";
  return text + ".\r\n";
}

std::optional<std::string> RunRoutingDialogue(TQelSocket& socket, const TRoutingCopy& copy,
                                              const TRoutingWaits& waits) {
  return TDialogue(socket, copy, waits).Run();
}

}  // namespace qp
