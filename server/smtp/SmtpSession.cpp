// The SMTP session: command loop, recipient check, data phase and the
// outgoing record.
//
// The data phase keeps the order that makes an acknowledged message safe:
// the spool file is rewritten and synchronised with its folder, the
// attachment files likewise, the record is appended and the table flushed,
// and only then is "250 OK" sent.  A failure on the way is answered with a
// 451 reply, so the client still holds the message and can send it again.
#include "server/smtp/SmtpSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/Settings.h"
#include "mail/Message.h"
#include "platform/AsciiText.h"
#include "store/DurableFile.h"
#include "store/MessageIdBlock.h"
#include "store/OutgoingRecordWriter.h"
#include "base/ErrorLog.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionLine.h"
#include "server/host/ShutdownGuard.h"
#include "server/smtp/SmtpServer.h"
#include "store/StoreDate.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"

namespace qp {
namespace {

constexpr const char* kClassLocal = "Yes";
constexpr const char* kClassInternet = "No";
constexpr const char* kClassFax = "Fax";

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string twoDigits(int n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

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

class SpoolDescriptor {
 public:
  explicit SpoolDescriptor(int fd) : fd_(fd) {}
  ~SpoolDescriptor() { close(); }
  SpoolDescriptor(const SpoolDescriptor&) = delete;
  SpoolDescriptor& operator=(const SpoolDescriptor&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Identifiers are taken from the counter in blocks (see MessageIdBlock.h).
constexpr int kMessageIdBlockSize = 32;

}  // namespace

struct TSmtpShared {
  TMessageIdBlock messageIds{kMessageIdBlockSize};
  TOutgoingRecordWriter recordWriter;
};

std::shared_ptr<TSmtpShared> MakeSmtpShared() { return std::make_shared<TSmtpShared>(); }

TSMTPSession::TSMTPSession(int handle, std::shared_ptr<TSmtpShared> shared)
    : shared_(std::move(shared)) {
  socket_.Attach(handle, true);
  host_ = TQelSocket::LocalHostName();
  dataPath_ = GetDataPath();
}

TSMTPSession::~TSMTPSession() = default;

void TSMTPSession::Log(const std::string& text) const { WriteLog(kLogSMTP, text); }

TCBTable& TSMTPSession::Domains() {
  if (!domains_) {
    auto table = std::make_unique<TCBTable>();
    table->SetDatabase(dataPath_);
    table->SetTableName(std::string(kDomainTable));
    table->SetIndexName("domname");
    table->SetReadOnly(true);
    table->SetActive(true);
    domains_ = std::move(table);
  }
  return *domains_;
}

TCBTable& TSMTPSession::Direc() {
  if (!direc_) {
    auto table = std::make_unique<TCBTable>();
    table->SetDatabase(dataPath_);
    table->SetTableName(std::string(kDirecTable));
    table->SetReadOnly(true);
    table->SetActive(true);
    direc_ = std::move(table);
  }
  return *direc_;
}

void TSMTPSession::Run() {
  try {
    id_ = makeSessionId(host_);
    Log("New login " + id_);
    std::string version = settings().FileVersion.empty() ? GetVersionStrings() : settings().FileVersion;
    Send("220-" + host_ + " Tarvel Quillpost SMTP Server " + version + " ready at " + greetingDate());
    Send("220 SMTP spoken here");
    refusals_ = 0;
    command_ = Command::HELO;

    std::string line;
    for (;;) {
      LineLimits limits{dataSeen_ ? kSmtpDataSeconds : kSmtpIdleSeconds, kSmtpLineSeconds,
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
      Recognise(line);
      if (!Dispatch(line)) break;
    }
    Log("CLOSED" + id_);
  } catch (...) {
    // An unexpected error ends the session at once, without a reply.
    LogCaught(kLogSMTP, "Session ended by an error " + id_);
  }
  socket_.Close();
}

void TSMTPSession::Recognise(const std::string& line) {
  static const struct {
    const char* word;
    Command command;
  } verbs[] = {
      {"HELO", Command::HELO},     {"MAIL FROM:", Command::MAIL}, {"RCPT TO:", Command::RCPT},
      {"DATA", Command::DATA},     {"RSET", Command::RSET},       {"QUIT", Command::QUIT},
  };
  if (line == ".") {
    command_ = Command::IGNORE;
    return;
  }
  for (const auto& verb : verbs) {
    if (AsciiIStartsWith(line, verb.word)) {
      command_ = verb.command;
      return;
    }
  }
}

bool TSMTPSession::Dispatch(const std::string& line) {
  switch (command_) {
    case Command::HELO: return HandleHelo(line);
    case Command::MAIL: return HandleMail(line);
    case Command::RCPT: return HandleRcpt(line);
    case Command::DATA: return HandleData();
    case Command::RSET: return HandleRset();
    case Command::QUIT: return HandleQuit();
    case Command::IGNORE: return true;
  }
  return true;
}

bool TSMTPSession::HandleHelo(const std::string& line) {
  Log(" HOSTIDENT " + id_);
  Send("250 Welcome " + line.substr(0, 5));
  command_ = Command::MAIL;
  return true;
}

bool TSMTPSession::HandleMail(const std::string& line) {
  std::string text = textFrom(line, 11);
  if (text.empty()) return true;
  std::string sender;
  for (char c : text)
    if (c != '<' && c != '>') sender += c;
  sender_ = sender;
  recipients_.clear();
  classes_.clear();
  Log("MAIL FR: " + sender_ + id_);
  Send("250 OK");
  command_ = Command::RCPT;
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
  std::string address = AsciiLower(TrimAsciiControls(textFrom(line, 9)));
  std::string user;
  std::string domain;
  BareAddress(address, user, domain);
  lastRecipient_ = address;
  Log("RCPT TO: " + address + id_);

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
  if (std::count(address.begin(), address.end(), '@') > 1) {
    Send("550 <" + address + ">... Address is not valid.");
    return CountRefusal();
  }
  bool unknown = false;
  std::string cls = ClassifyRecipient(address, domain, unknown);
  if (unknown) {
    Send("550 <" + address + ">... User unknown");
    return true;
  }
  AddRecipient(address, cls);
  Send("250 OK");
  return true;
}

std::string TSMTPSession::ClassifyRecipient(const std::string& address, const std::string& domain,
                                            bool& unknown) {
  TCBTable& domains = Domains();
  bool listed = domains.Seek(DomainSeekKey(domain));
  if (AsciiIEquals(domain, "FAX")) return kClassFax;
  if (!listed) return kClassInternet;
  bool localDomain = domains.FieldAsInteger("ISMX") == 1;

  TCBTable& direc = Direc();
  direc.SetQuery(SmtpRecipientQuery(address));
  direc.ExecQuery();
  direc.First();
  bool found = !direc.Eof();
  if (localDomain) {
    if (!found) unknown = true;
    return kClassLocal;
  }
  if (!found) return kClassInternet;
  if (direc.FieldAsString("FLAG") == kGroupMailboxFlag) return kClassLocal;
  if (direc.FieldAsInteger("ISACTIVE") == 1 && direc.FieldAsInteger("CONALL") == 1)
    return kClassLocal;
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
  int number = shared_->messageIds.Next(dataPath_);
  Log("DATA" + id_);
  if (number <= 0) {
    Send("451 Local Processing error:can not take a message identifier");
    socket_.Close();
    return false;
  }
  std::filesystem::path spoolPath = MessageFilePath(dataPath_, number);
  SpoolDescriptor spool(::open(spoolPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (spool.get() < 0) {
    Send("451 Local Processing error:" + errnoText());
    socket_.Close();
    return false;
  }

  std::string text;
  try {
    bool received = false;
    text = ReceiveIntoSpool(spool.get(), received);
    if (!received) {
      spool.close();
      std::error_code ignored;
      std::filesystem::remove(spoolPath, ignored);
      socket_.Close();
      return false;
    }
    ShutdownGuard guard;
    text = RewriteSpoolText(text);
    RewriteDescriptorDurably(spool.get(), text, spoolPath);
    spool.close();
    SyncDirectory(spoolPath.parent_path());
  } catch (const std::exception& e) {
    // The client still holds the message and may send it again; the spool
    // file stays for the sweeper.
    LogCaught(kLogSMTP, "Spool file not written " + id_);
    Send(std::string("451 ") + e.what());
    socket_.Close();
    return false;
  }

  bool urgent = false;
  try {
    ShutdownGuard guard;
    StoreRecord(number, text, urgent);
  } catch (const std::exception& e) {
    LogCaught(kLogSMTP, "Record not stored " + id_);
    Send(std::string("451 ") + e.what());
    command_ = Command::QUIT;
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

// Writes the trace block, then receives the data up to its end-of-data
// line; returns the whole text (trace block included).
std::string TSMTPSession::ReceiveIntoSpool(int fd, bool& received) {
  std::string trace = "Received: from  by " + host_ + "\r\n" + "       with SMTP id " + id_ +
                      "\r\n" + "       for <hidden> \r\n" + "       " + StoreDateTextNow() + ";\r\n";
  std::size_t done = 0;
  while (done < trace.size()) {
    ssize_t wrote = ::write(fd, trace.data() + done, trace.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw Exception("Error writing file: " + errnoText());
    }
    done += static_cast<std::size_t>(wrote);
  }
  Send("354 OK Ready to receive data");
  std::ostringstream data;
  data << trace;
  dataSeen_ = true;
  received = socket_.ReadToStream(data, kSmtpDataSeconds);
  return data.str();
}

// The spool text as stored: a QUIT sent right behind the data is taken
// off, the client's Message-ID gives way to the session's, and a message
// with a Sender line but no From line gets a From line.
std::string TSMTPSession::RewriteSpoolText(const std::string& text) const {
  std::vector<std::string> lines = SplitMemoLines(text);
  std::size_t n = lines.size();
  if (n >= 2 && TrimAsciiControls(lines[n - 2]) == "." && AsciiIEquals(TrimAsciiControls(lines[n - 1]), "QUIT"))
    lines.resize(n - 2);

  bool hasSender = false;
  bool hasFrom = false;
  std::size_t senderAt = 0;
  std::string senderText;
  bool messageIdDeleted = false;
  std::size_t messageIdAt = 0;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string& header = lines[i];
    if (header.empty()) break;
    if (AsciiIStartsWith(header, "SENDER:")) {
      hasSender = true;
      senderAt = i;
      senderText = header.substr(7);
    }
    if (AsciiIStartsWith(header, "FROM:")) hasFrom = true;
    if (!messageIdDeleted && AsciiIStartsWith(header, "MESSAGE-ID:")) {
      messageIdDeleted = true;
      messageIdAt = i;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  std::string messageId = "Message-ID: <" + id_ + ">";
  if (messageIdDeleted) {
    std::size_t at = messageIdAt + 1;
    if (at >= lines.size())
      lines.push_back(messageId);
    else
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), messageId);
  } else {
    lines.insert(lines.begin(), messageId);
  }
  if (hasSender && !hasFrom) {
    std::size_t at = senderAt < lines.size() ? senderAt : lines.size();
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "From: " + senderText);
  }
  return JoinMemoLinesCrLf(lines);
}

// Parses the stored text and appends the outgoing record; the attachment
// files are on disk before the record is.
void TSMTPSession::StoreRecord(int id, const std::string& text, bool& urgent) {
  TmsMessage message;
  std::istringstream source(text);
  message.LoadFromStream(source);

  std::vector<std::string> attachLines;
  const TmsAttList& attachments = message.Attachments();
  if (attachments.Count() > 0) {
    std::filesystem::path attachDir = AttachDirectory(dataPath_);
    for (int n = 1; n <= attachments.Count(); ++n) {
      const TmsAttItem& item = attachments[n - 1];
      std::string storedName = AttachmentStoredName(id, n);
      WriteFileDurably(AttachmentFilePath(dataPath_, storedName), item.Data());
      attachLines.push_back(MakeSmtpAttachLine(storedName, item.FileName(), item.ContentType()));
    }
  }

  bool anyLocal = false;
  bool anyFax = false;
  bool anyInternet = false;
  std::string toRec = RecipientLines(message, anyLocal, anyFax, anyInternet);
  std::string flags = std::string(anyLocal ? "1" : "") + (anyFax ? "2" : "");

  TOutgoingRecord record;
  record.id = id;
  record.message = JoinMemoLinesCrLf(message.Body());
  record.trace = JoinMemoLinesCrLf(message.Headers().Lines());
  record.subject = message.Subject();
  record.dtrecstr = StoreDateTextNow();
  record.dtcmpstr = StoreDateTextNow();
  record.frname = message.Sender().Name();
  record.frid = message.Sender().Address();
  record.attach = JoinMemoLinesCrLf(attachLines);
  record.torec = toRec;
  record.flags = flags;
  shared_->recordWriter.Store(dataPath_, record);

  std::string priority(TrimAsciiControls(message.Headers().GetFieldValue("X-Priority")));
  urgent = anyInternet && !priority.empty() &&
           (priority[0] == '0' || priority[0] == '1' || priority[0] == '2');
}

// One TOREC line per recipient of the transaction; the recipient's entry in
// the message's To, CC or BCC list gives its name and send type.
std::string TSMTPSession::RecipientLines(TmsMessage& message, bool& anyLocal, bool& anyFax,
                                         bool& anyInternet) {
  std::vector<std::string> addresses = recipients_;
  std::vector<std::string> classes = classes_;
  if (addresses.empty() && !lastRecipient_.empty()) {
    addresses.push_back(lastRecipient_);
    classes.push_back(kClassInternet);
  }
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
