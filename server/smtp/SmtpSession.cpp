// The SMTP session: command loop, recipient check, data phase and the
// outgoing record.
//
// The data phase keeps the order that makes an acknowledged message safe:
// the spool file is written as the data arrives and synchronised with its
// folder, the attachment files likewise, the record is appended and the
// table flushed, and only then is "250 OK" sent.  A failure on the way is
// answered with a 4xx reply (452 when the disk is full), its cause logged,
// so the client still holds the message and can send it again; a message that
// can never be stored as it is (too large, an address header that cannot
// be read) gets a 5xx reply, so the client does not try again for ever.
#include "server/smtp/SmtpSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

#include "base/ErrorLog.h"
#include "base/GeneralRoutines.h"
#include "base/LogWriter.h"
#include "base/Settings.h"
#include "platform/CrashPoint.h"
#include "platform/FullDisk.h"
#include "mail/Message.h"
#include "mail/Unstuffing.h"
#include "platform/AsciiText.h"
#include "server/host/MessageBound.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionLine.h"
#include "server/host/ShutdownGuard.h"
#include "server/smtp/MemoryBudget.h"
#include "server/smtp/SmtpDataReceiver.h"
#include "server/smtp/SmtpPath.h"
#include "server/smtp/SmtpServer.h"
#include "server/smtp/SpoolFolderSync.h"
#include "server/smtp/SpoolHeader.h"
#include "store/Directory.h"
#include "platform/UniqueFd.h"
#include "store/DurableFile.h"
#include "store/MessageIdBlock.h"
#include "mail/StoredContent.h"
#include "store/OutgoingRecordWriter.h"
#include "store/StoreDate.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"

namespace qp {
namespace {

constexpr const char* kClassLocal = "Yes";
constexpr const char* kClassInternet = "No";
constexpr const char* kClassFax = "Fax";

// Spool files up to this size travel in the commit journal with their
// record; the journal's region holds several such entries.
constexpr off_t kJournaledSpoolBytes = 256 * 1024;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string twoDigits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// The greeting's date: the day of month without a leading zero.
std::string greetingDate() {
  std::tm t = localNow();
  return std::string(kDayNames[t.tm_wday]) + ", " + std::to_string(t.tm_mday) + " " +
         kMonthNames[t.tm_mon] + " " + std::to_string(t.tm_year + 1900) + " " +
         twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec) + " " +
         TimeZoneOffset();
}

// "yyyymmddhhnnss-<random>@<host>": names the session in the log and
// becomes the Message-ID of every message stored in it.
std::string makeSessionId(const std::string& host) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::tm t = localNow();
  std::string stamp = std::to_string(t.tm_year + 1900) + twoDigits(t.tm_mon + 1) +
                      twoDigits(t.tm_mday) + twoDigits(t.tm_hour) + twoDigits(t.tm_min) +
                      twoDigits(t.tm_sec);
  std::uniform_int_distribution<int> number(0, 9999999);
  return stamp + "-" + std::to_string(number(random)) + "@" + host;
}

std::string textFrom(const std::string& line, std::size_t position) {
  return line.size() >= position ? line.substr(position - 1) : std::string();
}

std::string errnoText() { return std::strerror(errno); }

// A large message leaves the freed memory of its parse in the allocator's
// pools of the session's thread; it goes back to the system, so a server
// that took one large message does not keep its size for good.
constexpr std::uint64_t kTrimAfterBytes = 1 << 20;

struct TReturnMemoryAfter {
  std::uint64_t messageBytes;
  ~TReturnMemoryAfter() {
    if (messageBytes > kTrimAfterBytes) ::malloc_trim(0);
  }
};

// A received message is parsed in bounded memory, as the ISP poller parses
// a collected one: its attachments go to files beside the spool file as
// they are decoded, and its body lines are kept for the record's memo.  As
// no message over the bound is taken in, every body is kept whole.
constexpr std::size_t kMemoBodyBytes = kSmtpMaxMessageBytes;

// What the sessions together may spend on parsing and storing messages, and
// the share a message takes of it: its body's lines, the memo made of them
// and the table's copy of the memo are each about the size of the message.
constexpr std::uint64_t kParseBudgetBytes = 64 << 20;
constexpr std::uint64_t kParseCostPerByte = 3;

// The body as the record keeps it: in transmission form, every line that
// begins with "." stuffed and the end line last, as the local delivery and
// the outbound delivery read it.  Each line is let go once it is taken.
std::string TransmissionMemo(TStringList& body) {
  std::size_t size = 3;
  for (const std::string& line : body) size += line.size() + 3;
  std::string memo;
  memo.reserve(size);
  for (std::string& line : body) {
    if (!line.empty() && line[0] == '.') memo += '.';
    memo += line;
    memo += "\r\n";
    std::string().swap(line);
  }
  TStringList().swap(body);
  memo += ".\r\n";
  return memo;
}

// The replies to a received message that could not be stored.  They name
// no cause: the cause, with the server's file names in it, goes to the log.
constexpr const char* kDiskFullReply = "452 Disk lacks sufficient space.";
constexpr const char* kLocalErrorReply = "451 Local Processing error:";

// A full disk is 452, any other failure 451.
std::string storeFailureReply(const std::string& cause) {
  bool full = cause.find(std::strerror(ENOSPC)) != std::string::npos;
  return full ? kDiskFullReply : kLocalErrorReply;
}

// The reply to a recipient whose domain is no domain; "" when it is one.
std::string DomainFaultReply(TDomainFault fault, const std::string& address) {
  switch (fault) {
    case TDomainFault::kNone: break;
    case TDomainFault::kNoLabel: return "501 <" + address + ">... Address has no domain name.";
    case TDomainFault::kEmptyLabel: return "501 <" + address + ">... Domain name has an empty label.";
    case TDomainFault::kIpAddress: return "553 <" + address + ">... An IP address is not a domain name.";
  }
  return {};
}

// The reply to a reverse-path whose domain is no domain, as a recipient
// of that form gets it; "" for a sender that is taken.  A final dot only
// says the domain name is complete: it is taken off the kept path.
std::string SenderDomainReply(std::string& path) {
  const std::size_t at = path.rfind('@');
  if (at == std::string::npos) return {};
  const std::string given = path;
  if (path.back() == '.' && path.size() > at + 1) path.pop_back();
  const TDomainFault fault = DomainFault(std::string_view(path).substr(at + 1));
  if (fault != TDomainFault::kNoLabel && fault != TDomainFault::kEmptyLabel) return {};
  return DomainFaultReply(fault, given);
}

// Identifiers are taken from the counter in blocks (see MessageIdBlock.h).
constexpr int kMessageIdBlockSize = 32;

}  // namespace

struct TSmtpShared {
  TMessageIdBlock messageIds{kMessageIdBlockSize};
  TMemoryBudget parseMemory{kParseBudgetBytes};
  TSpoolFolderSync spoolFolder;
  TOutgoingRecordWriter recordWriter;
};

std::shared_ptr<TSmtpShared> MakeSmtpShared() { return std::make_shared<TSmtpShared>(); }

TSMTPSession::TSMTPSession(int handle, std::shared_ptr<TSmtpShared> shared)
    : shared_(std::move(shared)) {
  socket_.Attach(handle, true);
  socket_.SetSendTimeout(SmtpIdleSeconds());
  host_ = TQelSocket::LocalHostName();
  dataPath_ = GetDataPath();
}

TSMTPSession::~TSMTPSession() = default;

void TSMTPSession::Log(const std::string& text) const { WriteLog(kLogSMTP, text); }

TDirectory& TSMTPSession::Directory() {
  if (!directory_) directory_ = std::make_unique<TDirectory>(dataPath_);
  return *directory_;
}

void TSMTPSession::Run() {
  try {
    id_ = makeSessionId(host_);
    Log("New login " + id_);
    std::string version = settings().FileVersion.empty() ? GetVersionStrings() : settings().FileVersion;
    Send("220-" + host_ + " Tarvel Quillpost SMTP Server " + version + " ready at " + greetingDate());
    Send("220 SMTP spoken here");
    refusals_ = 0;

    const int idleSeconds = SmtpIdleSeconds();
    std::string line;
    for (;;) {
      LineLimits limits{dataSeen_ ? std::min(kSmtpDataSeconds, idleSeconds) : idleSeconds, kSmtpLineSeconds,
                        kSmtpMaxLineLength};
      LineResult result = ReadSessionLine(socket_, line, limits);
      if (result == LineResult::kTooLong) {
        Log(" LINE TOO LONG " + id_);
        Send("500 Line too long.");
        socket_.Close();
        break;
      }
      if (result != LineResult::kLine) {
        Log(" TIMEOUT " + id_);
        Send("354 " + host_ + " Time out. ");
        socket_.Close();
        break;
      }
      if (!Dispatch(Recognise(line), line)) break;
    }
    Log("CLOSED" + id_);
  } catch (...) {
    // An unexpected error ends the session at once, without a reply.
    LogCaught(kLogSMTP, "Session ended by an error " + id_);
  }
  socket_.Close();
}

TSMTPSession::Command TSMTPSession::Recognise(const std::string& line) {
  static const struct {
    const char* word;
    Command command;
  } verbs[] = {
      {"HELO", Command::HELO}, {"EHLO", Command::HELO}, {"MAIL FROM:", Command::MAIL},
      {"RCPT TO:", Command::RCPT}, {"DATA", Command::DATA}, {"RSET", Command::RSET},
      {"QUIT", Command::QUIT}, {"NOOP", Command::NOOP},
  };
  if (line == ".") return Command::IGNORE;
  for (const auto& verb : verbs)
    if (AsciiIStartsWith(line, verb.word)) return verb.command;
  return Command::UNKNOWN;
}

bool TSMTPSession::Dispatch(Command command, const std::string& line) {
  switch (command) {
    case Command::HELO: return HandleHelo(line);
    case Command::MAIL: return HandleMail(line);
    case Command::RCPT: return HandleRcpt(line);
    case Command::DATA: return HandleData();
    case Command::RSET: return HandleRset();
    case Command::QUIT: return HandleQuit();
    case Command::NOOP: Send("250 OK"); return true;
    case Command::IGNORE: return true;
    case Command::UNKNOWN: break;
  }
  if (quitNext_) return HandleQuit();
  Send("500 Command not recognised");
  return true;
}

bool TSMTPSession::HandleHelo(const std::string& line) {
  Log(" HOSTIDENT " + id_);
  Send("250 Welcome " + line.substr(0, 5));
  return true;
}

bool TSMTPSession::HandleMail(const std::string& line) {
  std::string text = textFrom(line, 11);
  if (text.empty()) return true;
  std::optional<std::string> path = ParseReversePath(text);
  std::string refusal = path ? SenderDomainReply(*path) : "501 Syntax error in address";
  if (!refusal.empty()) {
    // A sender that is no path leaves no transaction behind it, and the
    // recipients sent behind it get none either.
    EndTransaction();
    senderRefused_ = true;
    Send(refusal);
    return CountRefusal();
  }
  sender_ = *path;
  senderGiven_ = true;
  senderRefused_ = false;
  recipients_.clear();
  classes_.clear();
  Log("MAIL FR: " + sender_ + id_);
  Send("250 OK");
  return true;
}

bool TSMTPSession::CountRefusal() {
  if (refusals_ > kSmtpRefusalLimit) {
    Log(" TOO MANY REFUSALS " + id_);
    socket_.Close();
    return false;
  }
  ++refusals_;
  return true;
}

bool TSMTPSession::HandleRcpt(const std::string& line) {
  // A source route is passed over, as MAIL FROM: does.
  std::string address = WithoutSourceRoute(AsciiLower(TrimAsciiControls(textFrom(line, 9))));
  std::string user;
  std::string domain;
  BareAddress(address, user, domain);
  // "<@domain>" names no one, as "@domain" does.
  if (user.empty() && address.find('@') != std::string::npos) address.clear();
  const std::string given = address;
  // A final dot only says the domain name is complete.
  if (!domain.empty() && domain.back() == '.') {
    domain.pop_back();
    address = user + "@" + domain;
  }
  Log("RCPT TO: " + address + id_);
  if (senderRefused_) {
    Send("503 Bad sequence of commands");
    return true;
  }

  if (std::any_of(address.begin(), address.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    Send("501 Syntax error in address");
    return CountRefusal();
  }
  // "<>" names no one: only a sender may be empty.
  if (address.find_first_not_of("<>") == std::string::npos) address.clear();
  if (address.empty()) {
    std::string reply = "550 <" + address + ">... User unknown";
    Send(reply);
    Log(reply);
    return CountRefusal();
  }
  if (address.find(' ') != std::string::npos && AsciiUpper(address).find("@FAX") == std::string::npos) {
    Send("550 <" + address + ">... Address can not contain spaces.");
    return CountRefusal();
  }
  // A local part no mail system could take (":carol@remote.example", a
  // route cut short) is refused as two "@" are; a fax name is free text.
  if (std::count(address.begin(), address.end(), '@') > 1 ||
      (!AsciiIEquals(domain, "FAX") && !LocalPartValid(user))) {
    Send("550 <" + address + ">... Address is not valid.");
    return CountRefusal();
  }
  if (address.find('@') != std::string::npos) {
    if (std::string refusal = DomainFaultReply(DomainFault(domain), given); !refusal.empty()) {
      Send(refusal);
      return CountRefusal();
    }
  }
  bool unknown = false;
  std::string cls;
  try {
    cls = ClassifyRecipient(address, domain, unknown);
  } catch (const std::exception&) {
    // The store cannot be read (taken away, read-only, damaged): a
    // temporary failure, so the client tries again later.
    LogCaught(kLogSMTP, "Recipient not checked " + id_);
    directory_.reset();
    Send(kLocalErrorReply);
    return true;
  }
  if (unknown) {
    Send("550 <" + address + ">... User unknown");
    return true;
  }
  // A name without a domain that is no local mailbox has nowhere to go.
  if (cls == kClassInternet && address.find('@') == std::string::npos) {
    std::string name;
    for (char c : address)
      if (c != '<' && c != '>') name += c;
    Send("550 <" + name + ">... Address has no domain and names no local mailbox.");
    return CountRefusal();
  }
  AddRecipient(address, cls);
  Send("250 OK");
  return true;
}

std::string TSMTPSession::ClassifyRecipient(const std::string& address, const std::string& domain,
                                            bool& unknown) {
  TDirectory& directory = Directory();
  std::optional<TDomainEntry> listed = directory.FindDomain(domain);
  if (AsciiIEquals(domain, "FAX")) return kClassFax;
  if (!listed) return kClassInternet;

  std::optional<TMailboxRecord> mailbox = directory.FindByAddress(address);
  if (listed->isMx) {
    if (!mailbox) unknown = true;
    return kClassLocal;
  }
  if (!mailbox) return kClassInternet;
  if (mailbox->flag == kGroupMailboxFlag) return kClassLocal;
  if (mailbox->isActive == 1 && mailbox->conAll == 1) return kClassLocal;
  return kClassInternet;
}

void TSMTPSession::AddRecipient(const std::string& address, const std::string& cls) {
  if (cls != kClassFax) {
    for (const auto& listed : recipients_)
      if (listed == address) return;
  }
  recipients_.push_back(address);
  classes_.push_back(cls);
}

void TSMTPSession::EndTransaction() {
  senderGiven_ = false;
  recipients_.clear();
  classes_.clear();
}

bool TSMTPSession::HandleRset() {
  recipients_.clear();
  classes_.clear();
  Log(" RESET " + id_);
  Send("250 Reset state");
  return true;
}

bool TSMTPSession::HandleQuit() {
  Log("QUIT" + id_);
  Send("221 " + host_ + " Nice talking to you Closing connection");
  socket_.Close();
  return false;
}

// --- the data phase -----------------------------------------------------------

bool TSMTPSession::HandleData() {
  if (!senderGiven_) {
    Send("503 Bad sequence of commands");
    return true;
  }
  if (recipients_.empty()) {
    Send("554 No valid recipients");
    return true;
  }
  int number = shared_->messageIds.Next(dataPath_);
  Log("DATA" + id_);
  if (number <= 0) {
    Log("No message identifier taken " + id_ + ": the counters in " + dataPath_ + " cannot be used");
    Send("451 Local Processing error:can not take a message identifier");
    socket_.Close();
    return false;
  }
  std::filesystem::path spoolPath = MessageFilePath(dataPath_, number);
  platform::UniqueFd spool(::open(spoolPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (spool.get() < 0) {
    const std::string cause = errnoText();
    Log("Spool file not created " + id_ + ": Error creating file: " + spoolPath.string() + ": " + cause);
    Send("451 Local Processing error:" + cause);
    socket_.Close();
    return false;
  }
  bool goOn = ReceiveAndStore(number, spoolPath, spool.get());
  EndTransaction();
  return goOn;
}

std::string TSMTPSession::TraceBlock() const {
  return "Received: from  by " + host_ + "\r\n" + "       with SMTP id " + id_ + "\r\n" +
         "       for <hidden> \r\n" + "       " + StoreDateTextNow() + ";\r\n";
}

std::string TSMTPSession::MessageId(int number) const {
  std::size_t at = id_.find('@');
  return id_.substr(0, at) + "." + std::to_string(number) + id_.substr(at);
}

// Receives the data into the open spool file and stores the message;
// false when the session ends.
bool TSMTPSession::ReceiveAndStore(int number, const std::filesystem::path& spoolPath,
                                   int spoolFd) {
  auto removeSpool = [&] {
    std::error_code failed;
    if (!std::filesystem::remove(spoolPath, failed) && failed)
      Log("Spool file " + spoolPath.string() + " not removed: " + failed.message());
  };
  std::string messageIdLine = "Message-ID: <" + MessageId(number) + ">";
  TSmtpDataReceiver receiver(socket_, spoolFd, TraceBlock(), [&](std::string_view header) {
    return RewriteSpoolHeader(header, messageIdLine);
  });
  Send("354 OK Ready to receive data");
  dataSeen_ = true;
  TDataOutcome outcome = receiver.Receive(std::min(kSmtpDataSeconds, SmtpIdleSeconds()), SmtpDataTotalSeconds());
  switch (outcome.kind) {
    case TDataOutcome::Kind::kLost:
      removeSpool();
      socket_.Close();
      return false;
    case TDataOutcome::Kind::kExpired:
      // However steadily it came, the data ran past its deadline: the
      // client is dropped like one that went silent.
      removeSpool();
      Log(" DATA TIME LIMIT " + std::to_string(outcome.bytes) + " bytes " + id_);
      socket_.Close();
      return false;
    case TDataOutcome::Kind::kTooLarge:
      removeSpool();
      Log("Message over " + std::to_string(kSmtpMaxMessageBytes) + " bytes refused " + id_);
      Send("552 Message size exceeds fixed maximum message size");
      return true;
    case TDataOutcome::Kind::kWriteFailed:
      removeSpool();
      Log("Spool file not written " + id_ + ": Error writing file: " + spoolPath.string() + ": " +
          std::strerror(outcome.writeError));
      Send(outcome.writeError == ENOSPC ? kDiskFullReply : kLocalErrorReply);
      return true;
    case TDataOutcome::Kind::kReceived: break;
  }

  bool urgent = false;
  bool stored = StoreReceived(number, spoolPath, spoolFd, outcome.bytes, urgent);
  if (!stored) {
    quitNext_ = true;
    return true;
  }
  Send("250 OK");
  Log("END DATA" + id_);
  if (urgent) {
    CheckNow = true;
    SendNow = true;
  }
  return true;
}

// Makes the received spool file durable, parses it and stores its record;
// false, with the reply sent, when the message was not stored.
bool TSMTPSession::StoreReceived(int number, const std::filesystem::path& spoolPath, int spoolFd,
                                 std::uint64_t receivedBytes, bool& urgent) {
  try {
    ShutdownGuard guard;
    // A spool file of common size goes into the record's commit journal
    // entry and is made durable with it by one sync; a larger one is
    // synced here, with its folder.
    std::vector<TStoreTable::KeptFile> kept;
    std::string spoolText;
    const std::filesystem::path relative = spoolPath.lexically_relative(dataPath_);
    struct stat spoolStat {};
    if (::fstat(spoolFd, &spoolStat) != 0) throw Exception("Error reading file: " + errnoText());
    if (spoolStat.st_size <= kJournaledSpoolBytes && !relative.empty() && *relative.begin() != "..") {
      spoolText.resize(static_cast<std::size_t>(spoolStat.st_size));
      ssize_t got = ::pread(spoolFd, spoolText.data(), spoolText.size(), 0);
      if (got != spoolStat.st_size) throw Exception("Error reading file: " + spoolPath.string());
      kept.push_back({relative.string(), spoolText});
    } else {
      if (platform::DiskFsync(spoolFd) != 0) throw Exception("Error writing file: " + errnoText());
      platform::PassCrashPoint("spool-file");
      shared_->spoolFolder.Sync(spoolPath.parent_path());
      platform::PassCrashPoint("spool-folder");
    }
    // The message's memory is given back before its share of the budget.
    const TMemoryBudget::TShare share =
        shared_->parseMemory.Take(std::min<std::uint64_t>(receivedBytes, kMemoBodyBytes) * kParseCostPerByte);
    const TReturnMemoryAfter trim{receivedBytes};
    TmsMessage message;
    message.SetParseBounds(kMemoBodyBytes, spoolPath.string() + ".part");
    try {
      // Every part is read as the client wrote it: the spool file keeps
      // the transmission form, and is unstuffed as it is read.
      TUnstuffedFileStream source(spoolPath.string());
      message.LoadFromStream(source);
    } catch (const std::exception& e) {
      // The message itself cannot be read (an address header that does not
      // parse): it would fail the same way every time it is sent.
      LogCaught(kLogSMTP, "Message not parsed " + id_);
      Send(std::string("550 ") + e.what());
      return false;
    }
    StoreRecord(number, message, kept, urgent);
    return true;
  } catch (const std::exception& e) {
    // The client still holds the message and may send it again; the spool
    // file stays for the sweeper.
    LogCaught(kLogSMTP, "Message not stored " + id_);
    Send(storeFailureReply(e.what()));
    return false;
  }
}

// The message's header lines as the record keeps them: the envelope sender
// this session accepted first (outbound delivery sends from it when the
// message names no sender of its own), then the type of a multipart's text
// part (the body is composed again with it), each in place of any the
// client wrote, with its continuation lines.
std::vector<std::string> TSMTPSession::TraceLines(const TmsMessage& message) const {
  std::vector<std::string> lines{MakeReturnPathLine(sender_)};
  if (!message.TextPartType().empty()) lines.push_back(TextPartTypeLine(message.TextPartType()));
  bool skipping = false;
  for (const std::string& line : message.Headers().Lines()) {
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) skipping = IsReturnPathLine(line) || IsTextPartTypeLine(line);
    if (!skipping) lines.push_back(line);
  }
  return lines;
}

namespace {

// An attachment's type with the parameters it came with, as one field of
// its attachment line: a TAB or line break in them would break the line.
std::string StoredAttachmentType(const TmsAttItem& item) {
  std::string type = item.ContentType() + item.TypeParams();
  std::replace_if(type.begin(), type.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
  return type;
}

}  // namespace

// Parses the stored text and appends the outgoing record; the attachment
// files are on disk before the record is.
void TSMTPSession::StoreRecord(int id, TmsMessage& message,
                               const std::vector<TStoreTable::KeptFile>& kept, bool& urgent) {
  std::vector<std::string> attachLines;
  const TmsAttList& attachments = message.Attachments();
  if (attachments.Count() > 0) {
    std::filesystem::path attachDir = AttachDirectory(dataPath_);
    for (int n = 1; n <= attachments.Count(); ++n) {
      const TmsAttItem& item = attachments[n - 1];
      std::string storedName = AttachmentStoredName(id, n);
      const std::filesystem::path target = AttachmentFilePath(dataPath_, storedName);
      if (item.DataFile().empty())
        WriteFileDurably(target, item.Data());
      else if (!CopyFileDurably(item.DataFile(), target))
        throw Exception("Error opening file: " + item.DataFile());
      attachLines.push_back(MakeSmtpAttachLine(storedName, item.FileName(), StoredAttachmentType(item)));
    }
  }

  bool anyLocal = false;
  bool anyFax = false;
  bool anyInternet = false;
  std::string toRec = RecipientLines(message, anyLocal, anyFax, anyInternet);
  std::string flags = std::string(anyLocal ? "1" : "") + (anyFax ? "2" : "");

  TOutgoingRecord record;
  record.id = id;
  record.message = TransmissionMemo(message.Body());
  record.trace = JoinMemoLinesCrLf(TraceLines(message));
  record.subject = message.Subject();
  record.dtrecstr = StoreDateTextNow();
  record.dtcmpstr = StoreDateTextNow();
  record.frname = message.Sender().Name();
  record.frid = message.Sender().Address();
  record.attach = JoinMemoLinesCrLf(attachLines);
  record.torec = toRec;
  record.flags = flags;
  shared_->recordWriter.Store(dataPath_, record, kept);

  std::string priority(TrimAsciiControls(message.Headers().GetFieldValue("X-Priority")));
  urgent = anyInternet && !priority.empty() &&
           (priority[0] == '0' || priority[0] == '1' || priority[0] == '2');
}

// One TOREC line per recipient of the transaction; the recipient's entry in
// the message's To, CC or BCC list gives its name and send type.
std::string TSMTPSession::RecipientLines(TmsMessage& message, bool& anyLocal, bool& anyFax,
                                         bool& anyInternet) {
  const std::vector<std::string>& addresses = recipients_;
  const std::vector<std::string>& classes = classes_;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    int index = -1;
    std::string listName = FindRecipientList(message, addresses[i], index);
    TmsMailAddress* entry = nullptr;
    if (listName == "CC") {
      entry = &message.CC()[index];
    } else if (listName == "BCC") {
      entry = &message.BCC()[index];
    } else if (index >= 0) {
      entry = &message.Recipients()[index];
    } else {
      int added = message.Recipients().AddAddress("", "");
      entry = &message.Recipients()[added];
    }
    entry->SetSndType(listName);
    entry->SetStatus(std::string(kStatusReady));
    entry->SetAddress(addresses[i]);
    entry->SetMailSystem(std::string(kMailSystemInternet));
    if (classes[i] == kClassLocal) {
      entry->SetLocalOK(std::string(kLocalMailbox));
      anyLocal = true;
    } else if (classes[i] == kClassFax) {
      entry->SetLocalOK(std::string(kFaxRecipient));
      anyFax = true;
    } else {
      anyInternet = true;
    }
    lines.push_back(MakeRecipientLine(entry->Name(), entry->SndType(), entry->Org(),
                                      entry->Status(), entry->MailSystem(), entry->Address(),
                                      entry->LocalOK()));
  }
  return JoinMemoLinesCrLf(lines);
}

}  // namespace qp
