// Polling the remote mailboxes and storing their messages.
#include "server/poller/IspPoller.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/LogWriter.h"
#include "base/RegistryAccess.h"
#include "base/ScopedFile.h"
#include "base/Settings.h"
#include "mail/Message.h"
#include "mail/TransmissionText.h"
#include "mail/Unstuffing.h"
#include "platform/AsciiText.h"
#include "base/ErrorLog.h"
#include "server/host/MessageBound.h"
#include "server/host/ScheduleError.h"
#include "server/host/ServerControl.h"
#include "server/host/SessionLimits.h"
#include "server/poller/CollectedUids.h"
#include "server/poller/RemotePop.h"
#include "server/poller/UidListing.h"
#include "store/DurableFile.h"
#include "store/MessageIdBlock.h"
#include "store/StoreBatch.h"
#include "store/StoreColumns.h"
#include "store/StoreError.h"
#include "store/StoreFiles.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"
#include "store/TVMailBox.h"

namespace qp {
namespace {

// A stop of the schedule server (or of everything) ends the poll between
// two messages and between two mailboxes; the session under way has its
// waits ended by the same request.
bool PollStopped() { return StopAll.load() || ScheduleStopRequest.load(); }

namespace fs = std::filesystem;

constexpr const char* kSection = "ISP";

// A collected message is parsed and stored in bounded memory, whatever its
// size: its attachments go to files beside the retrieved one as they are
// decoded, and the body lines its records keep (the MESSAGE memo) stop at
// the size of the largest message the SMTP server takes in, so that every
// message up to that size keeps its whole text there as before.  The
// stored message file always holds the whole message; the local POP3
// server sends that file, the memo only stands in when the file is gone.
constexpr std::size_t kMemoBodyBytes = kSmtpMaxMessageBytes;

// Identifiers taken from the counter at a time; what a poll leaves of its
// block is never used.
constexpr int kIdBlock = 32;

// The messages one session handles at most when messages are deleted
// after they are read: what a session holds of each (its unique id, its
// deletion until QUIT is answered) then stays bounded, however many the
// provider holds.  The poll goes on in a new session, which begins at the
// first message not yet handled; the deletions of the closed one have
// taken away those before it.  A poll that deletes nothing holds nothing
// of a message once it is stored, and goes through them all in one.
// QP_TEST_POLL_SESSION_MESSAGES gives the tests a smaller bound (see
// SessionLimits.h).
constexpr int kMaxMessagesPerSession = 10000;
int MaxMessagesPerSession() { return EnvironmentNumber("QP_TEST_POLL_SESSION_MESSAGES", kMaxMessagesPerSession); }

struct TPolledMailbox {
  int n = 0;
  std::string userId, host, backup, login, password, fullName;
};

// What the copies of one retrieved message did.
struct TCopyFlags {
  bool polledGotCopy = false;
  bool anyCopy = false;
  bool localSkipped = false;
  bool mailboxGotCopy = false;  // a copy went to a mailbox of the directory
  // The addresses (lower case) that have their copy: a message that names
  // one twice (To and Cc, in other letters) gives it one copy.
  std::set<std::string> copiesTo;
};

// A message of the current session that was stored and marked for
// deletion: the provider removes it only when it answers our QUIT.
struct TMarkedDeleted {
  int number = 0;
  std::string uid;
  std::optional<long long> size;  // as LIST gave it
};

class TMailboxPoll {
 public:
  TMailboxPoll(const std::string& dataPath, const TPolledMailbox& box)
      : dataPath_(dataPath), box_(box), collected_(dataPath, box.login, box.host) {
    mailbox_.UserLogin = box.fullName;
  }
  void Run();

 private:
  // One session with the provider, logged in, count messages waiting:
  // handles messages first on.  The first message of the session that
  // goes on with the rest; none when the poll of this mailbox ends.
  std::optional<int> Session(int count, int first);
  // kEndInNewSession: the session cannot go on and nothing more is to be
  // retrieved; a new one only makes the deletions of the closed one.
  enum class TNext { kMessage, kEnd, kNewSession, kEndInNewSession };
  // Logs in; the STAT count.  Raises EPOPError, logged.
  int Login();
  // Asks for the unique ids of the session's messages (none when the
  // provider has none to give).  False when the session was lost on the
  // way (logged).
  bool ListUids(int count);
  TNext Retrieve(int i, int count);
  // The size LIST gives for message is; none when it gives none.  Raises
  // std::invalid_argument when the size is not a number.
  std::optional<long long> ListedSize(const std::string& is);
  // Whether message i is one a cut-off session stored already: its unique
  // id names it alone in this session's list, is remembered with the size
  // LIST gives, and its store finished.  In doubt it is stored again.
  bool StoredBefore(const std::string& is, const std::string& uid, std::optional<long long> size);
  // The largest message taken, in bytes of the RETR data with its end line.
  std::uint64_t Bound() const;
  bool LeftForItsSize(const std::string& is, std::optional<long long> size, std::uint64_t bound);
  TNext Delete(int i, const std::string& uid, std::optional<long long> size);
  // After the provider answered QUIT: what it removed, and what it no
  // longer lists, is forgotten.
  void ForgetRemoved();
  // After a RETR left out of step: a new session that makes the deletions
  // of the closed one.  False when none could be had.
  bool NewSession(int& count);
  // Whether the new session lists m under the unique id and the size it
  // was stored with.
  bool FoundAgain(const TMarkedDeleted& m);
  // Stores the copies together; uid (when not empty, with its size) is
  // remembered before their records are written.
  void StoreCopies(const std::string& file, TmsMessage& message, const std::string& uid,
                   std::optional<long long> size);
  bool SaveForLocalRecipient(const TmsMailAddress& address, TmsMessage& message, const std::string& file,
                             TStoreBatch& batch);
  bool GetsCopy(const std::string& address);
  // Whether address is that of a live mailbox of the directory.
  bool IsMailbox(const std::string& address);
  // The identifier of msg, taken when it has none.
  int TakeId(TTVMsg& msg);
  void StoreCopy(const std::string& address, TmsMessage& message, const std::string& file, TStoreBatch& batch);

  std::string dataPath_;
  TPolledMailbox box_;
  TTVMailBox mailbox_;
  TRemotePop pop_;
  TCopyFlags flags_;
  std::vector<TMarkedDeleted> marked_;
  TCollectedUids collected_;
  const int perSession_ = MaxMessagesPerSession();
  int first_ = 1;           // the messages this session handles, first_ to last_
  int last_ = 0;
  TUidListing uids_;        // the unique ids the provider gave this session
  bool uidsWhole_ = false;  // its whole list was read
  int savedId_ = 0;         // the identifier of the copy stored last
  // The identifiers of the retrieved files and of the copies, taken from
  // the counter a block at a time: one durable take serves many messages.
  TMessageIdBlock ids_{kIdBlock};
};

int TMailboxPoll::Login() {
  try {
    return pop_.Login(box_.n, box_.userId, box_.host, box_.backup, box_.login, box_.password);
  } catch (const std::exception& e) {
    pop_.Close();
    WriteLog(kLogISP, std::string("Error: ") + e.what() + " - user " + std::to_string(box_.n) + " :" + box_.userId);
    throw EPOPError(e.what());
  }
}

void TMailboxPoll::Run() {
  const std::string n = std::to_string(box_.n);
  int count = Login();
  if (count == 0) WriteLog(kLogISP, "No messages waiting for user " + n + ": " + box_.userId);
  if (count > perSession_ && RegReadInteger(kSection, "Delete mail after read", 1) == 1)
    WriteLog(kLogISP, std::to_string(count) + " messages waiting for user " + n + ": " + box_.userId +
                          "; they are retrieved in sessions of " + std::to_string(perSession_) + ".");
  for (std::optional<int> next = Session(count, 1); next; next = Session(count, *next)) {
    if (PollStopped()) {
      WriteLog(kLogISP, "Received a request to quit while retrieving mail.");
      return;
    }
    WriteLog(kLogISP, "Opening a new connection for user " + n + ": " + box_.userId);
    count = Login();
  }
}

std::optional<int> TMailboxPoll::Session(int count, int first) {
  const std::string n = std::to_string(box_.n);
  const bool deleting = RegReadInteger(kSection, "Delete mail after read", 1) == 1;
  first_ = first;
  last_ = deleting ? std::min(count, first - 1 + perSession_) : count;
  bool listed = false;
  try {
    listed = ListUids(count);
  } catch (const ECollectedUidsError&) {
    pop_.Close();
    throw;  // the mailbox cannot be polled safely: logged with it
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Receiving the list of unique ids for user " + n);
  }
  if (!listed) {
    pop_.Close();  // the session is lost or out of step
    count = 0;
  }
  bool reachedLast = true;
  for (int i = first_; i <= std::min(count, last_); ++i) {
    if (PollStopped()) {
      WriteLog(kLogISP, "Received a request to quit while retrieving mail.");
      reachedLast = false;
      break;
    }
    const TNext next = Retrieve(i, count);
    if (next == TNext::kEnd) {
      reachedLast = false;
      break;
    }
    if (next == TNext::kEndInNewSession) {
      if (!marked_.empty() && !NewSession(count)) return std::nullopt;
      reachedLast = false;
      break;
    }
    if (next == TNext::kNewSession && !NewSession(count)) return std::nullopt;
  }
  const bool quit = pop_.Quit();
  if (quit) ForgetRemoved();
  WriteLog(kLogISP, "closing connection for user " + n + ":" + box_.userId);
  // The deleted messages are gone once QUIT is answered: the rest move up.
  const int deleted = static_cast<int>(marked_.size());
  marked_.clear();
  if (!quit || !reachedLast || count == 0 || last_ >= count) return std::nullopt;
  return last_ + 1 - deleted;
}

std::uint64_t TMailboxPoll::Bound() const {
  const long long kb = RegReadInteger(kSection, "MAX ISP MSG SIZE", 0);
  return kb > 0 ? static_cast<std::uint64_t>(kb) * 1024 : kSmtpMaxMessageBytes;
}

bool TMailboxPoll::ListUids(int count) {
  uids_ = {};
  uidsWhole_ = false;
  if (RegReadInteger(kSection, "Delete mail after read", 1) != 1) return true;
  if (count == 0) {
    uidsWhole_ = true;  // nothing listed: nothing is held there any more
    return true;
  }
  // A provider without unique ids answers with an error: its messages are
  // collected without them.
  if (!PopReplyPositive(pop_.Command("UIDL"))) return pop_.Connected();
  const TScopedFile listing((SpoolDirectory(dataPath_) / ("uidl-" + std::to_string(box_.n) + ".tmp")).string());
  // Room for every message's line with the longest id taken, and for a
  // few lines over it that are passed over.
  const std::uint64_t bound = (1u << 20) + static_cast<std::uint64_t>(count) * (TUidListing::kMaxUidBytes + 24);
  switch (pop_.ReceiveMessage(listing.name(), RegReadInteger(kSection, "ISP POP TIMEOUT", 120), bound)) {
    case TRemotePop::TReceived::kWhole:
      break;
    case TRemotePop::TReceived::kLost:
      WriteLog(kLogISP, "Lost connection while receiving the list of unique ids.");
      return false;
    case TRemotePop::TReceived::kNotWritten:
      WriteLog(kLogISP, "Error writing the list of unique ids to " + listing.name() + ": " +
                            std::strerror(pop_.WriteError()) + ".");
      return false;
    case TRemotePop::TReceived::kTooLarge:
      WriteLog(kLogISP, "The list of unique ids from the POP Server is larger than " + std::to_string(bound) +
                            " bytes; the connection is closed.");
      pop_.Close();
      return false;
  }
  std::ifstream in(listing.name(), std::ios::binary);
  uids_.Read(in, count, first_, last_);
  if (in.bad()) throw EStoreError("Error reading file " + listing.name());
  // Only what this session's ids can find is read of the memory.
  collected_.Load([&](const std::string& uid) { return uids_.Keeps(uid); });
  for (const TUidListing::TOverlong& o : uids_.Overlong())
    WriteLog(kLogISP, "Msg " + std::to_string(o.number) + " has a unique id of " + std::to_string(o.length) +
                          " characters, more than " + std::to_string(TUidListing::kMaxUidBytes) +
                          "; it is collected without it.");
  for (const int number : uids_.Ambiguous())
    WriteLog(kLogISP, "Msg " + std::to_string(number) +
                          " shares its unique id with another message of the list; it is collected without it.");
  for (const int number : uids_.MaybeShared())
    WriteLog(kLogISP, "Msg " + std::to_string(number) + " may share its unique id with a message outside " +
                          std::to_string(first_) + " to " + std::to_string(last_) + "; it is collected without it.");
  uidsWhole_ = true;
  return true;
}

std::optional<long long> TMailboxPoll::ListedSize(const std::string& is) {
  const std::string sizeWord = GetWord(pop_.Command("LIST " + is), 2);
  if (sizeWord.empty()) return std::nullopt;
  return std::stoll(sizeWord);
}

bool TMailboxPoll::LeftForItsSize(const std::string& is, std::optional<long long> size, std::uint64_t bound) {
  if (!size || *size <= 0 || static_cast<std::uint64_t>(*size) <= bound) return false;
  WriteLog(kLogISP, "Msg " + is + " left on server, " + std::to_string(*size / 1024) + "kb larger than allowed.");
  return true;
}

void TMailboxPoll::ForgetRemoved() {
  try {
    std::set<std::string> removed;
    for (const TMarkedDeleted& m : marked_)
      if (!m.uid.empty()) removed.insert(m.uid);
    // The provider holds no message whose id its whole list did not give.
    collected_.KeepOnly([&](const std::string& uid) {
      return !removed.contains(uid) && (!uidsWhole_ || uids_.MayList(uid));
    });
  } catch (const std::exception&) {
    // Kept, the ids only cost a look at the store in the next poll.
    LogCaught(kLogISP, "Forgetting the unique ids of the messages deleted on server");
  }
}

bool TMailboxPoll::StoredBefore(const std::string& is, const std::string& uid, std::optional<long long> size) {
  if (uid.empty()) return false;
  const TCollectedUids::TEntry* entry = collected_.Find(uid);
  if (entry == nullptr) return false;
  if (!size || entry->size != *size) {
    // Another message under an id used again (or a memory that kept no size).
    WriteLog(kLogISP, "Msg " + is + " has the unique id of a message stored before but not its size; it is stored.");
    return false;
  }
  if (entry->stored || TCollectedUids::RecordStored(dataPath_, entry->recordId)) {
    WriteLog(kLogISP, "Msg " + is + " was stored before; it is deleted on server without being stored again.");
    return true;
  }
  // Its store did not finish: it is retrieved again.
  collected_.Forget({uid});
  return false;
}

TMailboxPoll::TNext TMailboxPoll::Retrieve(int i, int count) {
  const std::string is = std::to_string(i);
  const bool deleting = RegReadInteger(kSection, "Delete mail after read", 1) == 1;
  // Its unique id finds it again should this session end without an
  // answered QUIT.
  const std::string uid = deleting ? uids_.Of(i) : std::string();
  std::optional<long long> size;
  try {
    size = ListedSize(is);
    if (!pop_.Connected()) {
      WriteLog(kLogISP, "Lost connection after LIST " + is + ".");
      return TNext::kEnd;
    }
    if (deleting && StoredBefore(is, uid, size)) return Delete(i, uid, size);
    // The retrieved file is only the pattern of the stored copies, each of
    // which gets its own; it goes when the message has been handled, also
    // when its retrieval was cut off.
    const TScopedFile retrieved((SpoolDirectory(dataPath_) / MessageFileName(TakeId(mailbox_.New()))).string());
    const std::string& file = retrieved.name();
    WriteLog(kLogISP, "Starting to retrieve msg " + is + "/" + std::to_string(count) + " for " + box_.login);
    const std::uint64_t bound = Bound();
    if (LeftForItsSize(is, size, bound)) return TNext::kMessage;
    if (!PopReplyPositive(pop_.Command("RETR " + is))) {
      WriteLog(kLogISP, "POP Server error after RETR.");
      return TNext::kEnd;
    }
    // The stored file is the data's transmission form, as the SMTP server
    // stores what it receives.
    switch (pop_.ReceiveMessage(file, RegReadInteger(kSection, "ISP POP TIMEOUT", 120), bound)) {
      case TRemotePop::TReceived::kWhole:
        break;
      case TRemotePop::TReceived::kLost:
        WriteLog(kLogISP, "Lost connection while retrieving msg.");
        return TNext::kEnd;
      case TRemotePop::TReceived::kNotWritten:
        WriteLog(kLogISP, "Error writing msg " + is + " to " + file + ": " +
                              std::strerror(pop_.WriteError()) + "; it stays on server.");
        return TNext::kEndInNewSession;
      case TRemotePop::TReceived::kTooLarge:
        WriteLog(kLogISP, "Msg " + is + " left on server, larger than " + std::to_string(bound) +
                              " bytes; its retrieval was cut off there.");
        return TNext::kNewSession;
    }
    TmsMessage message;
    message.SetParseBounds(kMemoBodyBytes, file + ".part");
    try {
      // Parsed as it is read: the message is never held whole for it.
      TUnstuffedFileStream text(file);
      message.LoadFromStream(text);
    } catch (const std::exception&) {
      LogCaught(kLogISP, "Error while decoding message, left on server.");
      return TNext::kMessage;
    }
    StoreCopies(file, message, uid, size);
    WriteLog(kLogISP, "Message " + std::to_string(savedId_) + " saved.");
    mailbox_.New().Clear();
    WriteLog(kLogISP, "Message " + is + " for " + box_.login + " has been retrieved");
  } catch (const std::exception& e) {
    WriteLog(kLogISP, std::string("Error: ") + e.what() + " retrieving message " + is + "/" +
                          std::to_string(count) + " for user " + std::to_string(box_.n) + ": " + box_.userId);
    // Without its memory no message of this mailbox can be stored safely.
    if (dynamic_cast<const ECollectedUidsError*>(&e) != nullptr) return TNext::kEnd;
    return TNext::kMessage;
  }
  if (!deleting) return TNext::kMessage;
  return Delete(i, uid, size);
}

TMailboxPoll::TNext TMailboxPoll::Delete(int i, const std::string& uid, std::optional<long long> size) {
  const std::string is = std::to_string(i);
  TMarkedDeleted marked{i, uid, size};
  if (!PopReplyPositive(pop_.Command("DELE " + is))) {
    WriteLog(kLogISP, "POP Server error after DELE.");
    return TNext::kEnd;
  }
  marked_.push_back(std::move(marked));
  WriteLog(kLogISP, "Message " + is + " for " + box_.login + " has been deleted");
  return TNext::kMessage;
}

bool TMailboxPoll::FoundAgain(const TMarkedDeleted& m) {
  if (m.uid.empty() || uids_.Of(m.number) != m.uid) return false;
  try {
    return ListedSize(std::to_string(m.number)) == m.size;
  } catch (const std::exception&) {
    LogCaught(kLogISP, "LIST " + std::to_string(m.number));
    return false;
  }
}

bool TMailboxPoll::NewSession(int& count) {
  // The provider is still sending the message: the session cannot be
  // brought back in step, and without our QUIT it keeps what it was told
  // to delete.  A new session deletes those messages again, each only
  // where its unique id shows it is the message that was stored.
  pop_.Close();
  const std::vector<TMarkedDeleted> marked = std::move(marked_);
  marked_.clear();
  WriteLog(kLogISP, "Opening a new connection for user " + std::to_string(box_.n) + ": " + box_.userId);
  bool listed = false;
  try {
    count = Login();
    listed = ListUids(count);
  } catch (const EPOPError&) {
    // Logged with the mailbox.
  } catch (const std::exception&) {
    LogCaught(kLogISP, "Opening a new connection for user " + std::to_string(box_.n));
  }
  if (!listed) {
    // What was stored stays on the provider.
    for (const TMarkedDeleted& m : marked)
      WriteLog(kLogISP, "Msg " + std::to_string(m.number) + " stored but not deleted on server.");
    pop_.Close();
    return false;
  }
  for (const TMarkedDeleted& m : marked) {
    if (!FoundAgain(m)) {
      WriteLog(kLogISP, "Msg " + std::to_string(m.number) +
                            " stored but not deleted on server: it cannot be found again by its unique id.");
      continue;
    }
    if (Delete(m.number, m.uid, m.size) == TNext::kEnd) {
      count = 0;  // straight to QUIT
      return true;
    }
  }
  return true;
}

void TMailboxPoll::StoreCopies(const std::string& file, TmsMessage& message, const std::string& uid,
                               std::optional<long long> size) {
  // One batch: the copies' records are written together, after the
  // message's unique id is remembered (see TCollectedUids).
  TStoreBatch batch(dataPath_, 1);
  flags_ = {};
  const struct {
    const TmsAddressList& list;
    const char* label;
  } lists[] = {{message.Recipients(), "Processing Main recipients: "},
               {message.CC(), "Processing CC recipients: "},
               {message.BCC(), "Processing BCC recipients: "}};
  for (const auto& each : lists) {
    for (int k = 0; k < each.list.Count(); ++k) {
      WriteLog(kLogISP, each.label + each.list[k].Address());
      if (SaveForLocalRecipient(each.list[k], message, file, batch)) flags_.polledGotCopy = true;
    }
  }
  // A message whose copies all went to addresses without a mailbox here
  // (every addressee an Internet address, copies for everyone) would reach
  // no one who can read it: the polled mailbox keeps one too.
  const bool unread = !flags_.polledGotCopy && !flags_.mailboxGotCopy;
  if (!flags_.anyCopy || (!flags_.polledGotCopy && flags_.localSkipped) || unread) {
    StoreCopy(box_.userId, message, file, batch);
    flags_.polledGotCopy = true;
  }
  // An id without a size proves nothing later: it is not remembered.
  const bool remembered = !uid.empty() && size.has_value();
  if (remembered) collected_.Remember(uid, *size, batch.LastPendingId(), batch);
  // Each copy has its own files now: the retrieved message and its decoded
  // attachments go before the batch's flush of the file system, which then
  // does not write them out.  One that stays is removed with its owner.
  std::error_code ignored;
  fs::remove(file, ignored);
  for (int k = 0; k < message.Attachments().Count(); ++k)
    if (!message.Attachments()[k].DataFile().empty()) fs::remove(message.Attachments()[k].DataFile(), ignored);
  batch.Commit();
  if (remembered) collected_.MarkStored(uid);
}

int TMailboxPoll::TakeId(TTVMsg& msg) {
  if (msg.ID != 0) return msg.ID;
  msg.ID = ids_.Next(dataPath_);
  if (msg.ID == 0) throw EStoreError("No message identifier could be taken from the counters.");
  return msg.ID;
}

bool TMailboxPoll::GetsCopy(const std::string& address) {
  if (settings().DuplicateToAllRec == "1") return true;
  TStoreTable direc(dataPath_, kDirecTable);
  direc.Query(PollerGroupMailboxQuery(address));
  if (direc.First()) return true;
  if (AsciiIEquals(address, box_.userId)) return true;
  const std::string& localDomain = settings().LocalDomainName;
  if (!localDomain.empty() && address.find(localDomain) != std::string::npos) flags_.localSkipped = true;
  return false;
}

bool TMailboxPoll::SaveForLocalRecipient(const TmsMailAddress& address, TmsMessage& message,
                                         const std::string& file, TStoreBatch& batch) {
  if (!GetsCopy(address.Address())) return false;
  std::string toid = address.Address();
  if (toid.find('@') == std::string::npos) toid += "@" + RegReadString("Server", "Local Domain Name");
  if (!flags_.copiesTo.insert(AsciiLower(toid)).second) return AsciiIEquals(toid, box_.userId);
  StoreCopy(toid, message, file, batch);
  // Without copies for everyone, only mailboxes of the directory get one;
  // with them, the directory is asked until one copy went to a mailbox.
  if (!flags_.mailboxGotCopy && (settings().DuplicateToAllRec != "1" || IsMailbox(toid)))
    flags_.mailboxGotCopy = true;
  return AsciiIEquals(toid, box_.userId);
}

bool TMailboxPoll::IsMailbox(const std::string& address) {
  TStoreTable direc(dataPath_, kDirecTable);
  direc.Query(SmtpRecipientQuery(address));
  return direc.First();
}

void TMailboxPoll::StoreCopy(const std::string& toid, TmsMessage& message, const std::string& file,
                             TStoreBatch& batch) {
  TTVMsg& copy = mailbox_.New();
  copy.Clear();
  copy.TOID = toid;
  WriteLog(kLogISP, "Saving msg for:  " + toid);
  copy.FRID = message.Sender().Address();
  copy.FRNAME = message.Sender().Name();
  copy.SUBJECT = message.Subject();
  copy.REPTOID = message.Headers().GetFieldValue("Reply-To");
  copy.TRACE = message.Headers().Lines();
  copy.DTRECSTR = message.Headers().GetFieldValue("Date");
  const int id = TakeId(copy);
  savedId_ = id;
  const TmsAttList& attachments = message.Attachments();
  if (attachments.Count() > 0) copy.MsgTYPE = "Files";
  for (int k = 1; k <= attachments.Count(); ++k) {
    const TmsAttItem& item = attachments[k - 1];
    const std::string storedName = AttachmentStoredName(id, k);
    const fs::path target = AttachmentFilePath(dataPath_, storedName);
    // Durable before any record names it: at once, or with the batch.
    if (item.DataFile().empty())
      WriteFileDurably(target, item.Data());
    else if (!batch.CopyFile(item.DataFile(), target))
      throw EStoreError("Error opening file " + item.DataFile());
    copy.ATTACH.push_back(MakePollerAttachLine(storedName, item.FileName(), item.ContentType()));
  }
  flags_.anyCopy = true;
  copy.PATTERNMSGFILE = file;
  const TLentLines lent(message.Body(), copy.Memo);
  copy.StoreMessage(batch);
}

bool DirectoryMissing(const std::string& dataPath) {
  const fs::path direc = ResolveStorePath(dataPath, "direc.dbf");
  if (fs::exists(direc)) return false;
  WriteLog(kLogISP, "Configuration error, " + dataPath + "direc.dbf" + " can not be found!");
  return true;
}

std::vector<TPolledMailbox> PolledMailboxes(const std::string& dataPath) {
  TStoreTable direc(dataPath, kDirecTable);
  direc.Query(ActiveMailboxesQuery());
  if (!direc.First()) WriteLog(kLogISP, "There are no mailboxes set for mail retrieval...");
  std::vector<TPolledMailbox> boxes;
  direc.Query(PollerMailboxesQuery());
  for (bool on = direc.First(); on; on = direc.Next()) {
    TPolledMailbox box;
    box.n = static_cast<int>(boxes.size()) + 1;
    box.userId = direc.Text(col::direc::kMUserId);
    box.host = direc.Text(col::direc::kPopServer);
    if (box.host.empty()) {
      box.host = RegReadString(kSection, "POP Host");
      box.backup = RegReadString(kSection, "POP Host 2");
    }
    box.login = direc.Text(col::direc::kPopLogin);
    if (box.login.empty()) box.login = box.userId.substr(0, box.userId.find('@'));
    box.password = direc.Text(col::direc::kMPassword);
    box.fullName = direc.Text(col::direc::kFirstName) + " " + direc.Text(col::direc::kLastName);
    boxes.push_back(std::move(box));
  }
  return boxes;
}

void PollMailbox(const std::string& dataPath, const TPolledMailbox& box) {
  const std::string n = std::to_string(box.n);
  WriteLog(kLogISP, "");
  WriteLog(kLogISP, "Starting to retrieve mail for user " + n + " : " + box.userId);
  WriteLog(kLogISP, "POP Server for user " + n + ": " + box.userId + " is " + box.host);
  WriteLog(kLogISP, "POP Login for user " + n + " is " + box.login);
  TMailboxPoll poll(dataPath, box);
  poll.Run();
}

}  // namespace

void PollISPMailboxes() {
  // What a long list of unique ids or a long memory took is given back to
  // the system after the poll, however it ends.
  struct TTrimAfter {
    ~TTrimAfter() { ::malloc_trim(0); }
  } trim;
  const std::string dataPath = GetDataPath();
  if (DirectoryMissing(dataPath)) return;
  std::vector<TPolledMailbox> boxes;
  try {
    boxes = PolledMailboxes(dataPath);
  } catch (const std::exception& e) {
    throw EScheduleServer(std::string("Error: ") + e.what());
  }
  for (const TPolledMailbox& box : boxes) {
    if (PollStopped()) break;
    // A mailbox made and not yet filled in (its dialog still open, or left
    // blank) has nothing to log in with: the provider is not asked.
    if (box.login.empty()) {
      WriteLog(kLogISP, "Mailbox " + std::to_string(box.n) + " (\"" + box.userId +
                            "\") has no POP login: no mail is collected for it.");
      continue;
    }
    try {
      PollMailbox(dataPath, box);
    } catch (const EPOPError&) {
      continue;  // logged with the mailbox; no "closed" line for it
    } catch (const ECollectedUidsError& e) {
      // Without its memory of collected messages this mailbox cannot be
      // polled safely; the others can.
      WriteLog(kLogISP, std::string("Error: ") + e.what() + " - user " + std::to_string(box.n) + " :" + box.userId);
      continue;
    }
    WriteLog(kLogISP, "Tarvel MailBox for user " + box.userId + " has been closed.");
  }
}

}  // namespace qp
