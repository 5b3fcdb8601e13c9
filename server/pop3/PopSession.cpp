// The POP3 session: command loop, login, mailbox listing, message transfer
// and the commit of deletions at QUIT.
#include "server/pop3/PopSession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/CBTable.h"
#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/Settings.h"
#include "mail/AttList.h"
#include "mail/Message.h"
#include "platform/AsciiText.h"
#include "store/MailboxListing.h"
#include "server/pop3/PopServer.h"
#include "base/ErrorLog.h"
#include "server/host/SessionLine.h"
#include "server/host/ShutdownGuard.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"

namespace fs = std::filesystem;

namespace qp {
namespace {

constexpr std::size_t kSendChunk = 64 * 1024;

std::string textFrom(const std::string& line, std::size_t position) {
  return line.size() >= position ? line.substr(position - 1) : std::string();
}

int numberOf(const std::string& text) {
  int value = 0;
  if (!TryStrToInt(text, value)) throw EPOPError("'" + text + "' is not a valid integer value");
  return value;
}

void openTable(TCBTable& table, const std::string& dataPath, std::string_view name,
               const std::string& tag, bool readOnly) {
  table.SetDatabase(dataPath);
  table.SetTableName(std::string(name));
  if (!tag.empty()) table.SetIndexName(tag);
  table.SetReadOnly(readOnly);
  table.SetActive(true);
}

// "a_b_c" logins make a@b.c in the domain b.c; any other login makes
// login@<Local Domain Name>.
void newMailboxAddress(const std::string& user, std::string& address, std::string& domain) {
  if (user.find('_') != std::string::npos) {
    std::string a = GetToken(user, '_', 0);
    std::string b = GetToken(user, '_', 1);
    std::string c = GetToken(user, '_', 2);
    if (!a.empty() && !b.empty() && !c.empty()) {
      address = a + "@" + b + "." + c;
      domain = b + "." + c;
      return;
    }
  }
  domain = settings().LocalDomainName;
  address = user + "@" + domain;
}

void createMailbox(TCBTable& direc, const TMailBox& mailbox, const std::string& dataPath,
                   std::string& address, std::string& storedPassword) {
  std::string domain;
  newMailboxAddress(mailbox.user, address, domain);
  TCBTable domains;
  openTable(domains, dataPath, kDomainTable, "domname", false);
  if (!domains.Seek(DomainSeekKey(domain))) {
    domains.Append();
    domains.SetFieldString("DOMNAME", domain);
    domains.SetFieldInteger("ISMX", 0);
    domains.Post();
  }
  direc.Append();
  direc.SetFieldString("POPLOGIN", AsciiLower(mailbox.user));
  direc.SetFieldString("MUSERID", address);
  direc.SetFieldInteger("ID", NextDirecID());
  direc.SetFieldInteger("ISACTIVE", 1);
  direc.SetFieldInteger("LOCALOK", 1);
  if (RegReadString("Server", "Retrieve Mail for New Mailbox", "1") == "0") {
    direc.SetFieldInteger("CONALL", 0);
    direc.SetFieldString("FLAG", std::string(kGroupMailboxFlag));
  } else {
    direc.SetFieldInteger("CONALL", 1);
  }
  storedPassword = AsciiLower(mailbox.password);
  direc.SetFieldString("MPASSWORD", storedPassword);
  direc.Post();
}

// Composes the message file of a record that has none: header lines,
// body, sender and subject from the record, and the ready attachments
// whose files are still there.
void composeMessageFile(TCBTable& messages, const std::string& dataPath, const std::string& id,
                        const std::string& file) {
  TmsMessage message;
  message.Headers().SetLines(SplitMemoLines(messages.FieldAsString("TRACE")));
  message.SetBody(SplitMemoLines(messages.FieldAsString("MESSAGE")));
  message.Sender().SetAddress(messages.FieldAsString("FRID"));
  message.Sender().SetName(messages.FieldAsString("FRNAME"));
  message.SetSubject(messages.FieldAsString("SUBJECT"));
  for (const std::string& line : SplitMemoLines(messages.FieldAsString("ATTACH"))) {
    if (CountTabs(line) < kAttachLineMinTabs) continue;
    if (line.find(kReadyTail) == std::string::npos) continue;
    std::vector<std::string> fields = SplitTabFields(line);
    fs::path source = AttachmentFilePath(dataPath, fields[kAttStoredName]);
    if (!fs::is_regular_file(source)) continue;
    // The copy is named by the attachment's own name; a name holding a
    // path is cut to its last part, so the copy stays in its folder.
    std::string name = AttachmentBaseName(fields[kAttFileName]);
    if (name.empty()) name = fields[kAttStoredName];
    fs::path folder = AttachDirectory(dataPath) / id;
    fs::create_directories(folder);
    fs::path copy = folder / name;
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    message.Attachments().AddFileAs(copy.string(), name);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // Written under a name of its own first, so a session serving the same
  // mailbox at the same time never sends a half-written file.
  std::ostringstream suffix;
  suffix << ".pop" << ::getpid() << "-" << std::this_thread::get_id();
  std::string partial = file + suffix.str();
  message.SaveToFile(partial);
  fs::rename(partial, file);
}

}  // namespace

// --- mailbox operations --------------------------------------------------------

std::unique_ptr<TMailBox> CreateMailBox() { return std::make_unique<TMailBox>(); }

void CheckPOPLogin(TMailBox& mailbox, const std::string& dataPath) {
  mailbox.address.clear();
  std::string storedPassword;
  try {
    TCBTable direc;
    openTable(direc, dataPath, kDirecTable, "", false);
    direc.SetQuery(PopLoginQuery(mailbox.user));
    direc.ExecQuery();
    direc.First();
    while (!direc.Eof() && direc.IsDeleted()) direc.Next();
    if (!direc.Eof()) {
      mailbox.address = direc.FieldAsString("MUSERID");
      storedPassword = direc.FieldAsString("MPASSWORD");
      if (storedPassword.empty()) {
        // The first login sets the password.
        storedPassword = AsciiLower(mailbox.password);
        direc.SetFieldString("MPASSWORD", storedPassword);
        direc.Post();
      }
    } else if (RegReadInteger("Server", "Login Auto Create", 0) == 1) {
      createMailbox(direc, mailbox, dataPath, mailbox.address, storedPassword);
    }
  } catch (...) {
    // A store that cannot be read refuses the login below; the log tells
    // it from a wrong password.
    LogCaught(kLogPOP, "Login of " + mailbox.user + " refused, the mailbox directory could not be read");
  }
  if (mailbox.address.empty()) {
    mailbox.loggedIn = false;
    throw EPOPLogin("Incorrect login entered");
  }
  if (AsciiLower(storedPassword) != AsciiLower(mailbox.password)) {
    mailbox.loggedIn = false;
    throw EPOPLogin("Incorrect password entered");
  }
  mailbox.loggedIn = true;
}

void FillMailBox(TMailBox& mailbox, const std::string& dataPath) {
  mailbox.size = 0;
  int running = 0;
  try {
    std::unique_ptr<TCBTable> byId;  // opened for a record whose file is missing
    const std::string spoolDir = SpoolDirectory(dataPath).string() + "/";
    for (TMessageRecord& record : ListMailboxRecords(dataPath, mailbox.address)) {
      TSMTPMsg entry;
      entry.number = ++running;
      entry.mailbox = record.toid;
      entry.uniqueId = std::to_string(record.id);
      entry.file = spoolDir + entry.uniqueId;
      mailbox.messages.push_back(entry);
      TSMTPMsg& listed = mailbox.messages.back();
      struct stat info {};
      if (::stat(listed.file.c_str(), &info) != 0) {
        if (!byId) {
          byId = std::make_unique<TCBTable>();
          openTable(*byId, dataPath, kMessagesTable, "ID", true);
        }
        if (!byId->Seek(listed.uniqueId)) throw EPOPError("record " + listed.uniqueId + " is gone");
        composeMessageFile(*byId, dataPath, listed.uniqueId, listed.file);
        if (::stat(listed.file.c_str(), &info) != 0) throw EPOPError("Cannot open file " + listed.file);
      }
      listed.size = static_cast<std::int64_t>(info.st_size);
      mailbox.count = running;
      mailbox.size += listed.size;
    }
  } catch (...) {
    // An error stops the filling; the entries listed so far stay.
    LogCaught(kLogPOP, "Listing of " + mailbox.address + " cut short after " +
                           std::to_string(running) + " message(s)");
  }
}

void CommitMailBox(std::unique_ptr<TMailBox>& mailbox, const std::string& dataPath) {
  if (!mailbox) return;
  try {
    bool any = false;
    for (const TSMTPMsg& entry : mailbox->messages) any = any || entry.deleted;
    if (any) {
      ShutdownGuard guard;
      TCBTable messages;
      openTable(messages, dataPath, kMessagesTable, "ID", false);
      for (const TSMTPMsg& entry : mailbox->messages) {
        if (!entry.deleted) continue;
        if (!messages.Seek(entry.uniqueId)) continue;
        if (TrimAscii(messages.FieldAsString("ID")) != entry.uniqueId) continue;
        if (messages.FieldAsString("TYPE") == "vMail") {
          messages.SetFieldInteger("STATUS", 1);
          messages.Post();
          continue;
        }
        // The record goes first: a crash in between leaves an orphan file
        // for the sweeper, never a record whose message comes back.
        messages.Delete();
        messages.Post();
        if (!messages.IsDeleted()) throw EPOPError("can not delete message " + entry.uniqueId);
        std::error_code ignored;
        fs::remove(entry.file, ignored);
      }
    }
  } catch (const std::exception& e) {
    mailbox.reset();
    throw EPOPLogin(e.what());
  }
  mailbox.reset();
}

// --- the session -------------------------------------------------------------

namespace {

// Why the session ends when no whole command line came.
std::string endReason(LineResult result) {
  switch (result) {
    case LineResult::kTooLong: return " LINE TOO LONG";
    case LineResult::kTimedOut: return " TIMEOUT";
    default: return " CLOSED";
  }
}

}  // namespace

TPOPSession::TPOPSession(int handle) {
  socket_.Attach(handle, true);
  host_ = TQelSocket::LocalHostName();
  dataPath_ = GetDataPath();
}

TPOPSession::~TPOPSession() = default;

void TPOPSession::Log(const std::string& text) const { WriteLog(kLogPOP, text); }

std::string TPOPSession::CountLine() const {
  return "+OK " + mailbox_->user + " has " + std::to_string(mailbox_->count) + " message(s) (" +
         std::to_string(mailbox_->size) + " octets).";
}

void TPOPSession::Run() {
  try {
    Log("New login Creating socket");
    Log("New login  Socket created");
    Log("New loginPreparing mailbox to receive");
    try {
      mailbox_ = CreateMailBox();
    } catch (const std::exception& e) {
      Log(std::string("New login ") + e.what());
    }
    Log("New loginMailbox ready");
    std::string version = settings().FileVersion.empty() ? GetVersionStrings() : settings().FileVersion;
    Send("+OK Tarvel Quillpost POP server (version " + version + ") at " + host_ + " starting. ");
    Log("New loginWelcome banner.");
    command_ = Command::BAD;

    std::string line;
    const LineLimits limits{kPopIdleSeconds, kPopLineSeconds, kPopMaxLineLength};
    for (;;) {
      LineResult result = ReadSessionLine(socket_, line, limits);
      if (result == LineResult::kTooLong) Send("-ERR Line too long.");
      if (result != LineResult::kLine) {
        Log((mailbox_ ? mailbox_->user : std::string()) + endReason(result));
        break;
      }
      Recognise(line);
      if (!socket_.Connected()) break;
      if (!Dispatch(line)) break;
    }
    Log("AVAIL");
  } catch (...) {
    // An error ends the session without a reply or a commit.
    LogCaught(kLogPOP, "Session ended by an error");
  }
  socket_.Close();
}

void TPOPSession::Recognise(const std::string& line) {
  static const struct {
    const char* word;
    Command command;
  } table[] = {
      {"USER", Command::USER}, {"TOP", Command::TOP},   {"RSET", Command::RSET},
      {"LAST", Command::LAST}, {"PASS", Command::PASS}, {"LIST", Command::LIST},
      {"RETR", Command::RETR}, {"QUIT", Command::QUIT}, {"NOOP", Command::NOOP},
      {"STAT", Command::STAT}, {"DELE", Command::DELE}, {"UIDL", Command::UIDL},
  };
  std::string head = AsciiUpper(std::string_view(line).substr(0, 4));
  for (const auto& entry : table) {
    std::size_t n = std::strlen(entry.word);
    if (head.size() >= n && head.compare(0, n, entry.word) == 0) {
      command_ = entry.command;
      return;
    }
  }
}

bool TPOPSession::Dispatch(const std::string& line) {
  if (!mailbox_) throw EPOPError("no mailbox");
  const std::string user = mailbox_->user;
  bool goOn = true;
  Command next = Command::ERR;
  switch (command_) {
    case Command::USER:
      Log(user + " USER");
      goOn = HandleUser(line);
      break;
    case Command::PASS:
      if (!textFrom(line, 6).empty()) Log(user + " PASS");
      goOn = HandlePass(line);
      if (!mailbox_->loggedIn && !textFrom(line, 6).empty()) next = Command::PASS;
      break;
    case Command::STAT:
      Log(user + " STAT");
      Send("+OK " + std::to_string(mailbox_->count) + " " + std::to_string(mailbox_->size));
      break;
    case Command::LIST:
      Log(user + " LIST");
      goOn = HandleList(line, false);
      break;
    case Command::UIDL:
      Log(user + " UIDL");
      goOn = HandleList(line, true);
      break;
    case Command::DELE:
      Log(user + " DELE");
      goOn = HandleDele(line);
      break;
    case Command::LAST:
      Log(user + " LAST");
      Send("+OK " + std::to_string(mailbox_->last));
      break;
    case Command::RSET:
      Log(user + " RSET");
      goOn = HandleRset();
      break;
    case Command::NOOP:
      Log("New loginNOOP");
      Send("+OK");
      break;
    case Command::RETR:
      Log(user + " RETR");
      goOn = HandleRetr(line);
      break;
    case Command::TOP: goOn = HandleTop(line); break;
    case Command::QUIT:
      Log(user + " QUIT");
      goOn = HandleQuit();
      break;
    case Command::BAD:
      Log("New login  Bad command");
      Send("-ERR Invalid command.");
      break;
    case Command::ERR:
      Log(user + " ERR");
      Send("-ERR Invalid command.");
      break;
  }
  command_ = next;
  return goOn;
}

bool TPOPSession::HandleUser(const std::string& line) {
  std::string text = textFrom(line, 6);
  if (text.empty()) return true;
  mailbox_->user = text;
  Send("+OK Password  required for " + text + ".");
  return true;
}

bool TPOPSession::HandlePass(const std::string& line) {
  std::string text = textFrom(line, 6);
  if (text.empty()) return true;
  mailbox_->password = text;
  try {
    CheckPOPLogin(*mailbox_, dataPath_);
  } catch (const EPOPError&) {
    // The refusal is the reply below.
    LogCaught(kLogPOP, mailbox_->user + " login refused");
  }
  if (!mailbox_->loggedIn) {
    Send("-ERR Password supplied for " + mailbox_->user + " is incorrect.");
    return true;
  }
  FillMailBox(*mailbox_, dataPath_);
  Send(CountLine());
  return true;
}

TSMTPMsg& TPOPSession::Entry(int n) {
  if (n < 1 || n > static_cast<int>(mailbox_->messages.size()))
    throw EPOPError("List index out of bounds (" + std::to_string(n) + ")");
  return mailbox_->messages[static_cast<std::size_t>(n - 1)];
}

bool TPOPSession::HandleList(const std::string& line, bool uniqueIds) {
  if (line.size() <= 4) {
    std::string reply = uniqueIds ? "+OK \r\n"
                                  : "+OK " + std::to_string(mailbox_->count) + " messages (" +
                                        std::to_string(mailbox_->size) + " octets)\r\n";
    for (const TSMTPMsg& entry : mailbox_->messages)
      reply += std::to_string(entry.number) + " " +
               (uniqueIds ? entry.uniqueId : std::to_string(entry.size)) + "\r\n";
    reply += ".\r\n";
    socket_.SendString(reply);
    return true;
  }
  TSMTPMsg& entry = Entry(numberOf(textFrom(line, 6)));
  Send("+OK " + std::to_string(entry.number) + " " +
       (uniqueIds ? entry.uniqueId : std::to_string(entry.size)));
  return true;
}

bool TPOPSession::HandleDele(const std::string& line) {
  if (line.size() <= 4) return false;
  TSMTPMsg& entry = Entry(numberOf(textFrom(line, 6)));
  entry.deleted = true;
  Send("+OK Message " + std::to_string(entry.number) + " has been deleted.");
  return true;
}

bool TPOPSession::HandleRset() {
  for (TSMTPMsg& entry : mailbox_->messages) entry.deleted = false;
  Send(CountLine());
  mailbox_->last = 0;
  return true;
}

bool TPOPSession::HandleRetr(const std::string& line) {
  if (line.size() <= 4) return false;
  int n = numberOf(textFrom(line, 6));
  if (n > mailbox_->count) {
    Log("New loginNon existing msg.");
    Send("-ERR Message does not exist.");
    return false;
  }
  TSMTPMsg& entry = Entry(n);
  Send("+OK " + std::to_string(entry.size) + " octets");
  mailbox_->last = n;
  SendRetrText(entry.file);
  return true;
}

bool TPOPSession::HandleTop(const std::string& line) {
  if (line.size() <= 4) return false;
  int n = numberOf(GetWord(line, 1));
  std::string lines = GetWord(line, 2);
  Log(mailbox_->user + " TOP " + lines);
  int count = numberOf(lines);
  if (n > mailbox_->count) {
    Send("-ERR Message does not exist.");
    return false;
  }
  TSMTPMsg& entry = Entry(n);
  Send("+OK " + std::to_string(entry.size) + " octets");
  mailbox_->last = n;
  socket_.SendFileTop(entry.file, count);
  return true;
}

bool TPOPSession::HandleQuit() {
  Send("+OK Tarvel Quillpost POP Server signing off.");
  try {
    CommitMailBox(mailbox_, dataPath_);
  } catch (const std::exception& e) {
    Log(std::string("New login ") + e.what());
  }
  socket_.Close();
  return false;
}

// Sends a message file as the body of a RETR reply, streamed: every line
// ends in CR LF, and a "." line that is not the last line and is not
// followed by an empty line is left out, so that an end line inside the
// text cannot end the transfer early.  The end-of-data line follows unless
// the text already ends with one.
void TPOPSession::SendRetrText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EPOPError("Cannot open file " + file);
  std::string out;
  std::string pending;
  bool havePending = false;
  std::string current;
  bool lastWasCR = false;
  auto emit = [&](const std::string& next) {
    if (havePending && !(pending == "." && !next.empty())) {
      out += pending;
      out += "\r\n";
    }
    pending = next;
    havePending = true;
    if (out.size() >= kSendChunk) {
      // The last bytes stay behind for the end-of-data test below.
      socket_.SendString(std::string_view(out).substr(0, out.size() - 8));
      if (!socket_.Connected()) throw EPOPError("connection lost");
      out.erase(0, out.size() - 8);
    }
  };
  char buffer[16384];
  while (in) {
    in.read(buffer, sizeof buffer);
    std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (!lastWasCR) emit(current), current.clear();
        lastWasCR = false;
      } else if (c == '\r') {
        emit(current);
        current.clear();
        lastWasCR = true;
      } else {
        current += c;
        lastWasCR = false;
      }
    }
  }
  if (!current.empty()) emit(current);
  if (havePending) {
    out += pending;
    out += "\r\n";
  }
  bool ended = out.size() >= 5 ? out.compare(out.size() - 5, 5, "\r\n.\r\n") == 0 : false;
  if (!ended) out += "\r\n.\r\n";
  socket_.SendString(out);
}

}  // namespace qp
