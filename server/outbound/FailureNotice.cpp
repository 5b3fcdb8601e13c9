// Storing the failure notices of outbound delivery.
#include "server/outbound/FailureNotice.h"

#include <fstream>

#include "base/GeneralRoutines.h"
#include "base/ScopedFile.h"
#include "server/outbound/OutboundMessage.h"
#include "store/StoreDate.h"
#include "store/TVMailBox.h"

namespace qp {
namespace {

constexpr const char* kNoticeSubject = "Outgoing message error.";
constexpr const char* kNoticeSender = "quillpost";
constexpr const char* kNoticeIntro = "Quillpost encountered an error sending a message for you.";

void AppendContent(std::vector<std::string>& body, const TOutboundRecord& record) {
  body.push_back("Message subject is:" + record.subject);
  body.push_back("Message content is:");
  for (const std::string& line : OutboundBody(record.message)) body.push_back(line);
}

// The notice as a stored message file: header, body with leading dots
// doubled, end line.
std::string WriteNoticeFile(const TOutboundRecord& record, const std::vector<std::string>& body) {
  const std::string file = CreateTempFile("qkn");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "From: " << kNoticeSender << "\r\nTo: " << record.frid << "\r\nSubject: " << kNoticeSubject << "\r\n"
      << DateHeaderNow() << "\r\n\r\n";
  for (const std::string& line : body) out << (line.starts_with(".") ? "." : "") << line << "\r\n";
  out << ".\r\n";
  out.close();
  if (!out) throw Exception("Error writing file: " + file);
  return file;
}

}  // namespace

std::vector<std::string> RefusedRecipientNotice(const std::string& address, const TOutboundRecord& record) {
  std::vector<std::string> body{kNoticeIntro,
                                address,
                                "was not accepted by the mail server hosting the recipient's domain.",
                                "If other recipient addresses to this message present delivery problems ",
                                "you will receive an individual alert message for each of them.",
                                "Please rectify the problem and try again."};
  AppendContent(body, record);
  return body;
}

std::vector<std::string> WholeMessageNotice(const std::string& errorText, const TOutboundRecord& record) {
  std::vector<std::string> body{kNoticeIntro, "No recipients in the list have received this message.",
                                "Please rectify the problem and try again.", "The error is:", errorText};
  AppendContent(body, record);
  return body;
}

void StoreFailureNotice(const TOutboundRecord& record, const std::vector<std::string>& body) {
  TTVMailBox mailbox;
  mailbox.UserLogin = kNoticeSender;
  TTVMsg& notice = mailbox.New();
  notice.Clear();
  notice.TOID = record.frid;
  notice.FRID = kNoticeSender;
  notice.FRNAME.clear();
  notice.REPTOID.clear();
  notice.SUBJECT = kNoticeSubject;
  notice.Memo = body;
  const TScopedFile file(WriteNoticeFile(record, body));
  notice.PATTERNMSGFILE = file.name();
  notice.StoreMessage();
}

}  // namespace qp
