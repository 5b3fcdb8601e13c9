// The POP3 session: command loop, login, mailbox listing, message transfer
// and the commit of deletions at QUIT.
#include "server/pop3/PopSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/ScopedFile.h"
#include "base/Settings.h"
#include "mail/AttList.h"
#include "mail/Message.h"
#include "mail/StoredContent.h"
#include "mail/StoredHeader.h"
#include "mail/TransmissionText.h"
#include "platform/AsciiText.h"
#include "platform/FullDisk.h"
#include "platform/UniqueFd.h"
#include "store/Directory.h"
#include "store/MailboxListing.h"
#include "store/RecLines.h"
#include "server/pop3/PopListingCache.h"
#include "server/pop3/PopMessageText.h"
#include "server/pop3/PopServer.h"
#include "base/ErrorLog.h"
#include "server/host/SessionLine.h"
#include "server/host/ShutdownGuard.h"
#include "store/DurableFile.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace fs = std::filesystem;

namespace qp {
namespace {

std::string textFrom(const std::string& line, std::size_t position) {
  return line.size() >= position ? line.substr(position - 1) : std::string();
}

// A message number or line count as a client writes it: decimal digits
// only, small enough for an int.  False for anything else (nothing, a sign,
// letters, 2^31 and beyond).
bool parseCount(std::string_view text, int& value) {
  text = TrimAscii(text);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  value = std::stoi(std::string(text));
  return true;
}

bool parseNumber(std::string_view text, int& value) { return parseCount(text, value) && value >= 1; }

// A login that auto-creation may turn into a mailbox: letters, digits and
// ". _ + -", no "..", not starting with "." or "-" and not ending in ".",
// so it makes a plausible address and can reach no other mailbox or file.
bool isPlausibleLogin(std::string_view login) {
  if (login.empty() || login.size() > 64) return false;
  if (login.front() == '.' || login.front() == '-' || login.back() == '.') return false;
  if (login.find("..") != std::string_view::npos) return false;
  for (char c : login) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

// "a_b_c" logins make a@b.c in the domain b.c; any other login makes
// login@<Local Domain Name>.
TNewMailbox newMailboxFor(const TMailBox& mailbox) {
  TNewMailbox box;
  box.popLogin = mailbox.user;
  box.password = AsciiLower(mailbox.password);
  box.retrieveMail = RegReadString("Server", "Retrieve Mail for New Mailbox", "1") != "0";
  if (mailbox.user.find('_') != std::string::npos) {
    std::string a = GetToken(mailbox.user, '_', 0);
    std::string b = GetToken(mailbox.user, '_', 1);
    std::string c = GetToken(mailbox.user, '_', 2);
    if (!a.empty() && !b.empty() && !c.empty()) {
      box.address = a + "@" + b + "." + c;
      box.domain = b + "." + c;
      return box;
    }
  }
  box.domain = settings().LocalDomainName;
  box.address = mailbox.user + "@" + box.domain;
  return box;
}

// Auto-creation of the mailbox of a login that has none.  Empty when the
// login is not plausible or its address already has a mailbox: a login
// never reaches a mailbox it does not own.
std::optional<TMailboxRecord> autoCreate(TDirectory& directory, const TMailBox& mailbox) {
  TNewMailbox box = newMailboxFor(mailbox);
  if (!isPlausibleLogin(mailbox.user) || box.domain.empty() || !isPlausibleLogin(box.domain)) {
    WriteLog(kLogPOP, "No mailbox created for the login " + mailbox.user + ": not an address");
    return std::nullopt;
  }
  auto made = directory.CreateMailbox(box);
  if (!made)
    WriteLog(kLogPOP, "No mailbox created for the login " + mailbox.user + ": " + box.address +
                          " has a mailbox already");
  return made;
}

// The fields the composer writes of its own that the header lines of a
// record hold as they came: From and Subject as the sender wrote them (the
// record's columns may hold them cut, or without the set they were
// written in), and the recipients, receipt and priority fields, which the
// record keeps nowhere else.
std::vector<std::string_view> sendersFields(const std::vector<std::string>& stored) {
  std::vector<std::string_view> names;
  for (std::string_view name : {"From", "To", "CC", "BCC", "Return-Receipt-To", "X-Priority", "Subject"})
    if (HasHeaderField(stored, name)) names.push_back(name);
  return names;
}

// Composes the message file of a record that has none: header lines,
// body, sender and subject from the record, and the ready attachments
// whose files are still there.
void composeMessageFile(const TStoreTable& messages, const std::string& dataPath, const std::string& file) {
  using namespace col::msg;
  TmsMessage message;
  const std::vector<std::string> stored = messages.MemoLines(kTrace);
  message.Headers().SetLines(stored);
  message.SetBody(messages.MemoLines(kMessage));
  message.Sender().SetAddress(messages.Text(kFrId));
  message.Sender().SetName(messages.Text(kFrName));
  message.SetSubject(messages.Text(kSubject));
  for (const std::string& line : messages.MemoLines(kAttach)) {
    if (CountTabs(line) < kAttachLineMinTabs) continue;
    if (line.find(kReadyTail) == std::string::npos) continue;
    std::vector<std::string> fields = SplitTabFields(line);
    fs::path source = AttachmentFilePath(dataPath, fields[kAttStoredName]);
    if (!fs::is_regular_file(source)) continue;
    // The attachment goes by its own name, a name holding a path by its
    // last part.  A stored attachment file is never written again, so it
    // is read where it is: sessions composing the same message at once
    // share no working file.
    std::string name = AttachmentBaseName(fields[kAttFileName]);
    if (name.empty()) name = fields[kAttStoredName];
    const int added = message.Attachments().AddFileAs(source.string(), name);
    TAttInfo info;
    if (ParseAttachLine(line, info) == 0) RestoreAttachmentType(message.Attachments()[added], AttachmentContentType(info));
  }
  // The body's own type and the kind of its multipart, as the message came;
  // a body that is not ASCII is labelled with the set it came in.
  RestoreStoredBodyType(message, message.Headers());
  for (const std::string& line : message.Body())
    if (std::any_of(line.begin(), line.end(), [](char c) { return (c & 0x80) != 0; })) {
      message.SetCharSet(csISO8859);
      break;
    }
  std::ostringstream composed;
  message.SaveToStream(composed);
  std::string text = std::move(composed).str();
  PutBackStoredFields(text, stored, sendersFields(stored));
  // Written under a name of its own first, so a session serving the same
  // mailbox at the same time never sends a half-written file.
  std::ostringstream suffix;
  suffix << ".pop" << ::getpid() << "-" << std::this_thread::get_id();
  // The composer writes lines as its memo lines hold them and no end
  // line: the stored file is the composed text in transmission form.  The
  // working file does not outlive a compose that fails (a full disk): the
  // failure is logged with the listing it ends.
  const TScopedFile partial(file + suffix.str());
  std::istringstream source(std::move(text));
  NormalizeTransmissionStream(source, partial.name());
  if (platform::DiskRename(partial.name().c_str(), file.c_str()) != 0)
    throw fs::filesystem_error("Error renaming file", partial.name(), file, std::error_code(errno, std::generic_category()));
}

}  // namespace

// --- mailbox operations --------------------------------------------------------

std::unique_ptr<TMailBox> CreateMailBox() { return std::make_unique<TMailBox>(); }

void CheckPOPLogin(TMailBox& mailbox, const std::string& dataPath) {
  mailbox.address.clear();
  mailbox.loggedIn = false;
  std::string storedPassword;
  // No mailbox has such a login, and the store is not asked about one.
  if (HasAsciiControl(mailbox.user)) throw EPOPLogin("Incorrect login entered");
  try {
    TDirectory directory(dataPath);
    std::optional<TMailboxRecord> found = directory.FindByPopLogin(mailbox.user);
    if (found && found->password.empty()) {
      // The first login sets the password.
      found->password = AsciiLower(mailbox.password);
      directory.SetPassword(found->id, found->password);
    } else if (!found && RegReadInteger("Server", "Login Auto Create", 0) == 1) {
      found = autoCreate(directory, mailbox);
    }
    if (found) {
      mailbox.address = found->address;
      storedPassword = found->password;
    }
  } catch (const std::exception&) {
    // Not a refusal: the client is told to come back later, and the log
    // tells a broken store from a wrong password.
    LogCaught(kLogPOP, "Login of " + mailbox.user + " refused, the mailbox directory could not be read");
    throw EPOPUnavailable("The mailbox directory could not be read");
  }
  if (mailbox.address.empty()) throw EPOPLogin("Incorrect login entered");
  if (AsciiLower(storedPassword) != AsciiLower(mailbox.password))
    throw EPOPLogin("Incorrect password entered");
  mailbox.loggedIn = true;
}

namespace {

// The octets RETR sends of a message file: kept in listings by the
// record's id while the file stays as it was counted, else counted anew.
std::int64_t messageOctets(const TSMTPMsg& entry, long id, const struct stat& info,
                           TPopListingCache* listings) {
  const TPopListingCache::FileState state{static_cast<std::int64_t>(info.st_size),
                                          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                              info.st_mtim.tv_nsec,
                                          static_cast<std::uint64_t>(info.st_ino)};
  const auto key = static_cast<std::uint64_t>(id);
  if (listings != nullptr)
    if (auto kept = listings->Octets(key, state)) return *kept;
  const auto octets = static_cast<std::int64_t>(TransmissionOctets(entry.file));
  if (listings != nullptr) listings->KeepOctets(key, state, octets);
  return octets;
}

// The mailbox's new messages as the store shows them now, with the octets
// RETR sends of their files; a missing file is composed from its record
// first.
std::vector<TSMTPMsg> listFromStore(const TMailBox& mailbox, const std::string& dataPath,
                                    TPopListingCache* listings) {
  std::vector<TSMTPMsg> listed;
  try {
    std::unique_ptr<TStoreTable> byId;  // opened for a record whose file is missing
    const std::string spoolDir = SpoolDirectory(dataPath).string() + "/";
    // The files are looked up from the folder, not by their whole path.
    const platform::UniqueFd spool(::open(spoolDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto statFile = [&](const TSMTPMsg& entry, struct stat& info) {
      return spool.valid() ? ::fstatat(spool.get(), entry.uniqueId.c_str(), &info, 0)
                           : ::stat(entry.file.c_str(), &info);
    };
    for (TListedRecord& record : ListMailboxRecords(dataPath, mailbox.address)) {
      TSMTPMsg entry;
      entry.number = static_cast<int>(listed.size()) + 1;
      entry.mailbox = std::move(record.toid);
      entry.uniqueId = std::to_string(record.id);
      entry.file = spoolDir + entry.uniqueId;
      struct stat info {};
      if (statFile(entry, info) != 0) {
        if (!byId) {
          byId = std::make_unique<TStoreTable>(dataPath, kMessagesTable);
          byId->SelectTag(kTagMessageId);
        }
        if (!byId->Seek(entry.uniqueId)) throw EPOPError("record " + entry.uniqueId + " is gone");
        composeMessageFile(*byId, dataPath, entry.file);
        if (statFile(entry, info) != 0) throw EPOPError("Cannot open file " + entry.file);
      }
      entry.size = messageOctets(entry, record.id, info, listings);
      listed.push_back(std::move(entry));
    }
  } catch (...) {
    LogCaught(kLogPOP, "Listing of " + mailbox.address + " failed after " + std::to_string(listed.size()) +
                           " message(s)");
    throw EPOPUnavailable("The mailbox could not be listed");
  }
  return listed;
}

// Appends a whole listing; the counts are those of this listing, as a
// second PASS shows them.
void takeListing(TMailBox& mailbox, const std::vector<TSMTPMsg>& listed) {
  std::int64_t size = 0;
  for (const TSMTPMsg& entry : listed) size += entry.size;
  mailbox.count = static_cast<int>(listed.size());
  mailbox.size = size;
  mailbox.messages.insert(mailbox.messages.end(), listed.begin(), listed.end());
}

}  // namespace

void FillMailBox(TMailBox& mailbox, const std::string& dataPath, TPopListingCache* listings) {
  if (listings == nullptr) {
    takeListing(mailbox, listFromStore(mailbox, dataPath, nullptr));
    return;
  }
  // Taken before the store is read: whatever changes after it changes the
  // stamp, so the listing is never given out once it is out of date.
  const platform::TChangeStamp stamp = MailboxListingStamp(dataPath);
  if (!stamp.usable()) {
    WriteLog(kLogPOP, "Listing of " + mailbox.address + " read from the store, its state is unknown: " +
                          stamp.error());
  } else if (auto kept = listings->Find(mailbox.address, stamp)) {
    takeListing(mailbox, *kept);
    return;
  }
  std::vector<TSMTPMsg> listed = listFromStore(mailbox, dataPath, listings);
  takeListing(mailbox, listed);
  listings->Keep(mailbox.address, stamp, std::move(listed));
}

namespace {

// A record that the commit changes: a vMail record is kept and only marked
// as collected, any other goes with its message file.
struct TRemoval {
  long recNo = 0;
  bool keepRecord = false;
  std::string file;
};

// Locks the records of the entries marked deleted that are still in the
// table (another session's commit may have taken some) and reads them again
// under the lock.  Raises, with nothing changed, when one cannot be locked.
std::vector<TRemoval> lockDeleted(TStoreTable& messages, const TMailBox& mailbox, int lockSeconds) {
  std::vector<TRemoval> locked;
  for (const TSMTPMsg& entry : mailbox.messages) {
    if (!entry.deleted || !messages.Seek(entry.uniqueId)) continue;
    messages.LockCurrent(lockSeconds);
    if (messages.IsDeleted() || std::to_string(messages.Integer(col::msg::kId)) != entry.uniqueId) continue;
    const long recNo = messages.RecNo();
    // A second PASS lists the same records twice.
    bool seen = false;
    for (const TRemoval& removal : locked) seen = seen || removal.recNo == recNo;
    if (!seen) locked.push_back({recNo, messages.Text(col::msg::kType) == "vMail", entry.file});
  }
  return locked;
}

// Changes the locked records and makes them durable with one flush.
void applyRemovals(TStoreTable& messages, const std::vector<TRemoval>& removals) {
  for (const TRemoval& removal : removals) {
    messages.Go(removal.recNo);
    if (removal.keepRecord)
      messages.SetInteger(col::msg::kStatus, 1);
    else
      messages.MarkDeleted();
  }
  messages.Flush();
  messages.Unlock();
}

// The files of the removed records go after the records: a crash in
// between leaves orphan files for the sweeper, never a record whose
// message comes back.  A file left behind is logged and left to the
// sweeper as well; the records are gone either way.
void removeFiles(const std::vector<TRemoval>& removals, const std::string& dataPath) {
  bool removed = false;
  for (const TRemoval& removal : removals) {
    if (removal.keepRecord) continue;
    std::error_code failed;
    if (fs::remove(removal.file, failed))
      removed = true;
    else if (failed)
      WriteLog(kLogPOP, "Message file " + removal.file + " not removed, left to the sweeper: " + failed.message());
  }
  if (!removed) return;
  try {
    SyncDirectory(SpoolDirectory(dataPath));
  } catch (const std::exception&) {
    LogCaught(kLogPOP, "Removal of message files not synced to disk");
  }
}

}  // namespace

void CommitMailBox(std::unique_ptr<TMailBox>& mailbox, const std::string& dataPath, int lockSeconds,
                   TPopListingCache* listings) {
  const std::unique_ptr<TMailBox> done = std::move(mailbox);
  if (!done) return;
  bool any = false;
  for (const TSMTPMsg& entry : done->messages) any = any || entry.deleted;
  if (!any) return;
  try {
    ShutdownGuard guard;
    TStoreTable messages(dataPath, kMessagesTable);
    messages.SelectTag(kTagMessageId);
    std::vector<TRemoval> removals;
    try {
      removals = lockDeleted(messages, *done, lockSeconds);
      applyRemovals(messages, removals);
    } catch (...) {
      messages.ReleaseLocks();
      throw;
    }
    removeFiles(removals, dataPath);
  } catch (const std::exception& e) {
    // Whatever the failed commit changed, no kept listing outlives it.
    if (listings != nullptr) listings->Forget(done->address);
    throw EPOPLogin(e.what());
  }
  // The next login lists the mailbox anew, whatever the store's stamp says.
  if (listings != nullptr) listings->Forget(done->address);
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

TPOPSession::TPOPSession(int handle, TPopListingCache* listings) : listings_(listings) {
  socket_.Attach(handle, true);
  socket_.SetSendTimeout(PopIdleSeconds());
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
    const LineLimits limits{PopIdleSeconds(), kPopLineSeconds, kPopMaxLineLength};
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

// The commands of the transaction state, refused before a login.
bool TPOPSession::NeedsLogin() const {
  switch (command_) {
    case Command::STAT: case Command::LIST: case Command::UIDL: case Command::DELE:
    case Command::LAST: case Command::RSET: case Command::RETR: case Command::TOP: return true;
    default: return false;
  }
}

bool TPOPSession::Dispatch(const std::string& line) {
  if (!mailbox_) throw EPOPError("no mailbox");
  const std::string user = mailbox_->user;
  bool goOn = true;
  Command next = Command::ERR;
  if (!mailbox_->loggedIn && NeedsLogin()) {
    Log(user + " " + AsciiUpper(GetWord(line, 0)) + " before a login");
    Send("-ERR Not logged in.");
    command_ = next;
    return true;
  }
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
  if (text.empty()) {
    Send("-ERR User name required.");
    return true;
  }
  mailbox_->user = text;
  Send("+OK Password  required for " + text + ".");
  return true;
}

bool TPOPSession::HandlePass(const std::string& line) {
  std::string text = textFrom(line, 6);
  if (text.empty()) {
    Send("-ERR Password required.");
    return true;
  }
  mailbox_->password = text;
  try {
    CheckPOPLogin(*mailbox_, dataPath_);
  } catch (const EPOPUnavailable&) {
    Send("-ERR [SYS/TEMP] The mailbox store cannot be used now, try again later.");
    return true;
  } catch (const EPOPError&) {
    // The refusal is the reply below.
    LogCaught(kLogPOP, mailbox_->user + " login refused");
  }
  if (!mailbox_->loggedIn) {
    std::this_thread::sleep_for(kRefusalDelay);
    Send("-ERR Password supplied for " + mailbox_->user + " is incorrect.");
    if (++failedLogins_ < kMaxRefusedLogins) return true;
    Log(mailbox_->user + " too many refused logins, session ended");
    return false;
  }
  try {
    FillMailBox(*mailbox_, dataPath_, listings_);
  } catch (const EPOPUnavailable&) {
    // Logged with its cause; the client may log in again later.
    mailbox_->loggedIn = false;
    Send("-ERR [SYS/TEMP] The mailbox store cannot be used now, try again later.");
    return true;
  }
  Send(CountLine());
  return true;
}

bool TPOPSession::RefuseArgument() {
  Send("-ERR Invalid message number.");
  return true;
}

TSMTPMsg* TPOPSession::ListedEntry(const std::string& argument) {
  int n = 0;
  if (!parseNumber(argument, n)) {
    RefuseArgument();
    return nullptr;
  }
  if (n > static_cast<int>(mailbox_->messages.size())) {
    Send("-ERR Message does not exist.");
    return nullptr;
  }
  return &mailbox_->messages[static_cast<std::size_t>(n - 1)];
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
  TSMTPMsg* entry = ListedEntry(textFrom(line, 6));
  if (entry == nullptr) return true;
  Send("+OK " + std::to_string(entry->number) + " " +
       (uniqueIds ? entry->uniqueId : std::to_string(entry->size)));
  return true;
}

bool TPOPSession::HandleDele(const std::string& line) {
  TSMTPMsg* entry = ListedEntry(textFrom(line, 6));
  if (entry == nullptr) return true;
  entry->deleted = true;
  Send("+OK Message " + std::to_string(entry->number) + " has been deleted.");
  return true;
}

bool TPOPSession::HandleRset() {
  for (TSMTPMsg& entry : mailbox_->messages) entry.deleted = false;
  Send(CountLine());
  mailbox_->last = 0;
  return true;
}

bool TPOPSession::OpenMessage(int n, std::ifstream& file) {
  const TSMTPMsg& entry = mailbox_->messages[static_cast<std::size_t>(n - 1)];
  // Opened before the +OK: a file removed after this still reads whole.
  file.open(entry.file, std::ios::binary);
  if (file) return true;
  Log(mailbox_->user + " message " + entry.uniqueId + " is gone");
  Send("-ERR Message does not exist.");
  return false;
}

bool TPOPSession::HandleRetr(const std::string& line) {
  int n = 0;
  if (!parseNumber(textFrom(line, 6), n)) return RefuseArgument();
  if (n > mailbox_->count) {
    Log("New loginNon existing msg.");
    Send("-ERR Message does not exist.");
    return false;
  }
  std::ifstream file;
  if (!OpenMessage(n, file)) return true;
  Send("+OK " + std::to_string(mailbox_->messages[static_cast<std::size_t>(n - 1)].size) + " octets");
  mailbox_->last = n;
  SendStoredMessage(socket_, file, -1);
  return true;
}

bool TPOPSession::HandleTop(const std::string& line) {
  int n = 0;
  int count = 0;
  std::string lines = GetWord(line, 2);
  Log(mailbox_->user + " TOP " + lines);
  if (!parseNumber(GetWord(line, 1), n) || !parseCount(lines, count)) return RefuseArgument();
  if (n > mailbox_->count) {
    Send("-ERR Message does not exist.");
    return false;
  }
  std::ifstream file;
  if (!OpenMessage(n, file)) return true;
  Send("+OK " + std::to_string(mailbox_->messages[static_cast<std::size_t>(n - 1)].size) + " octets");
  mailbox_->last = n;
  SendStoredMessage(socket_, file, count);
  return true;
}

// The deletions are made durable before the sign-off, so a client told +OK
// never finds a deleted message again; a failed commit is told as -ERR
// with its cause.  Before a login there is nothing to commit.
bool TPOPSession::HandleQuit() {
  std::string failure;
  try {
    if (!mailbox_->loggedIn) mailbox_.reset();
    CommitMailBox(mailbox_, dataPath_, PopCommitLockSeconds(), listings_);
  } catch (const std::exception& e) {
    failure = e.what();
    Log("New login " + failure);
  }
  Send(failure.empty() ? "+OK Tarvel Quillpost POP Server signing off." : "-ERR " + failure);
  socket_.Close();
  return false;
}

}  // namespace qp
