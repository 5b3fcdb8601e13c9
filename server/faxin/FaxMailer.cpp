// The fax mailer's thread, its outbox and the mailing of one fax.
#include "server/faxin/FaxMailer.h"

#include <QFont>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "comm/fax/FaxModem.h"
#include "comm/faxfile/QkfFile.h"
#include "comm/faxprint/FaxPrinter.h"
#include "inet/AgSocket.h"
#include "mail/Message.h"

namespace qp {

namespace fs = std::filesystem;

namespace {

// Seconds allowed to the SMTP client for each mail, passed to SetTimeOut.
constexpr int kSmtpTimeoutSeconds = 60;

void faxLog(const std::string& text) { WriteLog(kLogFAX, text); }

// The extension is compared in upper case, so "a.qkf" and "a.Qkf" both count as faxes; a file
// without an extension gives "" and is skipped.
bool isFaxFile(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
  return ext == ".QKF";
}

// A missing (or empty) value is the setting's default: an empty recipient
// could never be mailed.
std::string incomingFaxEmail() {
  std::string address = RegReadString("FAX", "Incoming Fax Email", "defaultuser");
  return address.empty() ? "defaultuser" : address;
}

}  // namespace

// The remote id is trimmed first, so an id of only blanks counts as none; the own id is then cut
// to its first 20 characters.
std::string FaxSubjectId(const std::string& remoteId, const std::string& ownId) {
  std::string remote = comm::TrimText(remoteId);
  return remote.empty() ? ownId.substr(0, 20) : remote;
}

TFaxMailer::TFaxMailer(std::string outbox) : outbox_(std::move(outbox)) {}

// Gives the thread five seconds to end; a mail under way is cancelled by Stop.
TFaxMailer::~TFaxMailer() { Stop(std::chrono::seconds(5)); }

void TFaxMailer::Start() {
  QueueLeftovers();
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return;
  stopping_ = ended_ = false;
  // Leftovers found in the outbox set pending_, so the new thread mails them at once instead of
  // waiting for the first Post.
  pending_ = !queue_.empty();
  thread_ = std::thread([this] { Run(); });
}

void TFaxMailer::QueueLeftovers() {
  std::error_code ec;
  fs::create_directories(outbox_, ec);
  std::vector<fs::directory_entry> files;
  for (const auto& entry : fs::directory_iterator(outbox_, ec))
    if (entry.is_regular_file() && isFaxFile(entry.path())) files.push_back(entry);
  if (ec) faxLog("Cannot read the fax outbox " + outbox_ + ": " + ec.message());
  // Oldest modification time first, with the path breaking ties, so faxes left behind are mailed
  // in the order they arrived.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.last_write_time() != b.last_write_time() ? a.last_write_time() < b.last_write_time()
                                                       : a.path() < b.path();
  });
  std::lock_guard guard(lock_);
  for (const auto& entry : files) {
    comm::QkfFileHeader header;
    std::string remote;
    // When the header cannot be read, remote stays empty and the subject falls back to the local
    // terminal id.
    if (comm::ReadFaxHeader(entry.path().string(), header) == 0) remote = header.stationId;
    queue_.push_back(Item{entry.path().string(), FaxSubjectId(remote, settings().LocalTerminalID)});
  }
  if (!files.empty())
    faxLog(std::to_string(files.size()) + " received fax(es) not yet mailed; mailing them again.");
}

void TFaxMailer::Post(const ReceivedFax& fax) {
  fs::create_directories(outbox_);
  fs::path target = fs::path(outbox_) / fs::path(fax.file).filename();
  // Called without an error code, so a failed create or rename throws and nothing is queued.
  fs::rename(fax.file, target);
  std::lock_guard guard(lock_);
  queue_.push_back(Item{target.string(), FaxSubjectId(fax.remoteId, fax.ownId)});
  pending_ = true;
  wake_.notify_all();
}

bool TFaxMailer::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) return true;
    stopping_ = true;
    // Cancelled under the lock, so MailOne's Unregister cannot clear and destroy the client in
    // between.
    if (sending_) sending_->Cancel();
    wake_.notify_all();
  }
  std::unique_lock guard(lock_);
  // Shares wake_ with Run, which sets ended_ and notifies as its last step; on timeout thread_
  // stays joinable.
  if (!wake_.wait_for(guard, grace, [this] { return ended_; })) {
    faxLog("The fax mailer did not end in time.");
    return false;
  }
  guard.unlock();
  thread_.join();
  return true;
}

std::size_t TFaxMailer::Waiting() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

void TFaxMailer::Run() {
  for (;;) {
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return pending_ || stopping_; });
      if (stopping_) break;
      // Cleared before mailing, so a Post during MailQueued sets it again and Run makes another
      // pass.
      pending_ = false;
    }
    MailQueued();
  }
  std::lock_guard guard(lock_);
  ended_ = true;
  wake_.notify_all();
}

int TFaxMailer::MailQueued() {
  std::deque<Item> work;
  {
    std::lock_guard guard(lock_);
    // The queue is swapped out so that Post can queue new faxes while this thread mails without
    // the lock.
    work.swap(queue_);
  }
  int mailed = 0;
  std::deque<Item> left;
  for (Item& item : work) {
    bool stopping = false;
    {
      std::lock_guard guard(lock_);
      // Read before each fax, so a Stop leaves the remaining faxes queued rather than mailed.
      stopping = stopping_;
    }
    if (!stopping && MailOne(item)) {
      ++mailed;
      continue;
    }
    left.push_back(std::move(item));
  }
  std::lock_guard guard(lock_);
  // Pushing the leftovers to the front in reverse keeps their order ahead of faxes posted
  // meanwhile: work A, B, C with B failing and D posted meanwhile gives the queue B, D.
  for (auto it = left.rbegin(); it != left.rend(); ++it) queue_.push_front(std::move(*it));
  return mailed;
}

bool TFaxMailer::MailOne(const Item& item) {
  TmsMessage Msg;
  TmsSMTP SmtpFax;
  std::string server = settings().FaxMailServerAddress;
  try {
    Msg.SetContentType("text/plain");
    Msg.SetReturnReceipt(false);
    Msg.Clear();
    Msg.Sender().SetAddress("faxserver");
    Msg.Attachments().AddFile(item.file);
    Msg.SetSubject("FAX From " + item.subjectId);
    Msg.Recipients().AddAddress(incomingFaxEmail(), "");
    SmtpFax.DefaultPort = 25;
    SmtpFax.MailMessage = &Msg;
    SmtpFax.Server = server;
    SmtpFax.SetTimeOut(kSmtpTimeoutSeconds);
    if (!SmtpFax.WinsockLoaded()) SmtpFax.SetWinsockLoaded(true);
    {
      // Checked together with the registration, so a Stop before this point prevents the send and
      // one after it can cancel this client.
      std::lock_guard guard(lock_);
      if (stopping_) return false;
      sending_ = &SmtpFax;
    }
    // Clears sending_ on every way out of the try, exceptions included, before SmtpFax is
    // destroyed.
    struct Unregister {
      TFaxMailer& mailer;
      ~Unregister() {
        std::lock_guard guard(mailer.lock_);
        mailer.sending_ = nullptr;
      }
    } unregister{*this};
    SmtpFax.Send();
    // A recipient the server refused is a mail not taken: the fax waits.
    if (Msg.Recipients().Count() == 0 || Msg.Recipients()[0].Status() != "Sent")
      throw EServerError("recipient refused: " + SmtpFax.LastReply());
  } catch (const std::exception& e) {
    faxLog(std::string("Exception while receiving fax: ") + e.what());
    faxLog("The fax " + item.file + " stays in the outbox and is mailed again later.");
    return false;
  }
  faxLog("Fax sent to: " + incomingFaxEmail() + " on " + server);
  // Failures in printing or the sound setting are only logged: the mail was accepted, so the fax
  // still counts as mailed.
  try {
    if (RegReadInteger("FAX", "Fax Auto Print", 0) == 1) Print(item.file);
    if (RegReadInteger("FAX", "Fax Play Sound", 0) == 1) RegReadString("FAX", "Fax Sound File", "");
  } catch (const std::exception& e) {
    faxLog(std::string("Exception while receiving fax: ") + e.what());
  }
  std::error_code ec;
  // When removal fails the fax still counts as mailed; its file stays in the outbox, and the next
  // Start's QueueLeftovers queues it again.
  if (!fs::remove(item.file, ec) && ec) faxLog("Cannot remove the mailed fax " + item.file + ": " + ec.message());
  return true;
}

namespace {

// The module's fax printer as the service keeps it: its job title, a
// header with the file's name and a footer with the page number, both in
// the dialog font (11 pixels high on a 96 dpi screen, kept at that size in
// points on the printer; window text colour, no style), one fax page a
// sheet.
void SetUpFaxPrinter(comm::TQkFaxPrinter& printer) {
  printer.SetCaption("Quillpost Fax Printer");
  QFont font("MS Sans Serif");
  // 11 pixels at 96 dpi is 11 × 72 / 96 = 8.25 points.
  font.setPointSizeF(11 * 72.0 / 96);
  font.setBold(false);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  printer.FaxHeader.Caption = "FILE: $F";
  printer.FaxHeader.Enabled = true;
  printer.FaxHeader.SetFont(font);
  printer.FaxFooter.Caption = "PAGE: $P of $N";
  printer.FaxFooter.Enabled = true;
  printer.FaxFooter.SetFont(font);
  printer.MultiPage = false;
}

}  // namespace

// On a machine without a default printer the pages go to a PDF file in
// the "Printed" folder next to the outbox.
void TFaxMailer::Print(const std::string& file) {
  comm::TQkFaxPrinter FaxPrinter;
  SetUpFaxPrinter(FaxPrinter);
  // The "Printed" folder is the outbox's sibling: an outbox "X/Outbox" gives "X/Printed".
  fs::path printed = fs::path(outbox_).parent_path() / "Printed";
  fs::create_directories(printed);
  // The fax's own name with a .pdf extension: "FAX…-1.QKF" becomes "Printed/FAX…-1.pdf".
  FaxPrinter.OutputFileName = (printed / fs::path(file).filename().replace_extension(".pdf")).string();
  FaxPrinter.SetFileName(file);
  // A false result from PrintFaxFile is not logged.
  if (FaxPrinter.PrintFaxFile()) faxLog("Incoming fax printed.");
}

}  // namespace qp
