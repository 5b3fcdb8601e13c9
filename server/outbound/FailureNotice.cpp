// Storing the failure notices of outbound delivery.
#include "server/outbound/FailureNotice.h"

#include "base/ErrorLog.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "mail/TransmissionText.h"
#include "platform/AsciiText.h"
#include "server/outbound/OutboundMessage.h"
#include "store/DurableFile.h"
#include "store/StoreFiles.h"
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
std::string NoticeText(const TOutboundRecord& record, const std::vector<std::string>& body) {
  std::string text = std::string("From: ") + kNoticeSender + "\r\nTo: " + NoticeRecipient(record) + "\r\nSubject: " +
                     kNoticeSubject + "\r\n" + DateHeaderNow() + "\r\n\r\n";
  for (const std::string& line : body) text += (line.starts_with(".") ? "." : "") + line + "\r\n";
  // A quoted line or error text may hold a bare CR or LF of its own.
  return NormalizeTransmissionText(text + ".\r\n");
}

void StoreNotice(const TOutboundRecord& record, const std::vector<std::string>& body) {
  TTVMailBox mailbox;
  mailbox.UserLogin = kNoticeSender;
  TTVMsg& notice = mailbox.New();
  notice.Clear();
  notice.TOID = NoticeRecipient(record);
  notice.FRID = kNoticeSender;
  notice.FRNAME.clear();
  notice.REPTOID.clear();
  notice.SUBJECT = kNoticeSubject;
  notice.Memo = body;
  // The notice's message file is written where the SMTP server writes its
  // spool files, under the notice's own identifier, and is on disk before
  // the record that names it; the store keeps it as the first copy's file.
  // Should the record not be written, the file goes with it.
  const std::string dataPath = GetDataPath();
  const std::filesystem::path file = MessageFilePath(dataPath, notice.GetID());
  WriteFileDurably(file, NoticeText(record, body));
  notice.PATTERNMSGFILE = file.string();
  notice.StoreMessage();
}

}  // namespace

std::vector<std::string> FailureNoticeBody(const TFailureReport& report, int days, bool noneReceived,
                                           const TOutboundRecord& record) {
  std::vector<std::string> body{kNoticeIntro};
  if (noneReceived) body.push_back("No recipients in the list have received this message.");
  for (const TFailureReport::TRecipient& refused : report.refused)
    body.insert(body.end(), {refused.address, "was not accepted by the mail server hosting the recipient's domain.",
                             "Its reply was:", refused.reply});
  for (const TFailureReport::TRecipient& late : report.givenUp)
    body.insert(body.end(), {late.address,
                             "was not delivered within " + std::to_string(days) +
                                 " days: the mail server hosting the recipient's domain kept deferring it.",
                             "Its last reply was:", late.reply});
  if (!report.groups.empty()) body.push_back("It was not delivered to:");
  for (const TFailureReport::TGroup& group : report.groups)
    for (const std::string& address : group.addresses) body.push_back(address + ": " + group.text);
  body.push_back("Please rectify the problem and try again.");
  for (const TFailureReport::TGroup& group : report.groups) body.insert(body.end(), {"The error is:", group.text});
  AppendContent(body, record);
  return body;
}

// A notice that cannot be stored (a store that refuses it) is logged and
// the delivery goes on, so that no recipient's outcome is lost with it;
// the caller keeps the failed recipients waiting, so that the notice is
// not lost either.
bool StoreFailureNotice(const TOutboundRecord& record, const std::vector<std::string>& body) {
  if (record.nullSender) {
    // What the notice would have said, up to the message it quotes.
    std::string why;
    for (std::size_t i = 1; i < body.size() && !body[i].starts_with("Message subject is:"); ++i)
      why += (why.empty() ? "" : " ") + body[i];
    WriteLog(kLogISP, "Message " + std::to_string(record.id) + " came from the null sender: no failure notice. " + why);
    return true;
  }
  // Nobody to tell, now or at a later pass.
  if (TrimAscii(NoticeRecipient(record)).empty()) {
    WriteLog(kLogISP, "Failure notice for message " + std::to_string(record.id) +
                          " not stored: The message has no recipient to store it for.");
    return true;
  }
  return RunLogged(kLogISP, "Failure notice for message " + std::to_string(record.id) + " not stored",
            [&] { StoreNotice(record, body); });
}

}  // namespace qp
