// The store installer: empty store, settings, local domains and mailboxes.
#include "store/StoreInstaller.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/GeneralRoutines.h"
#include "base/IdCounters.h"
#include "base/RegistryAccess.h"
#include "platform/AsciiText.h"
#include "platform/MachineRoot.h"
#include "store/Directory.h"
#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "store/StoreLines.h"
#include "store/StoreQueries.h"
#include "store/StoreTable.h"

namespace qp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: vexo32setup --data DIR [--smtp-port N] [--pop-port N] "
    "[--domain NAME]... [--mailbox ADDRESS:PASSWORD]... [--replace-settings]";

// --- command line --------------------------------------------------------

int ParsePort(const std::string& option, const std::string& text) {
  int port = 0;
  // The range check refuses 0 and anything above 65535. For example, "--smtp-port 70000" or
  // "--pop-port 0" throws, and the message names the option and quotes the text as given.
  if (!TryStrToInt(text, port) || port < 1 || port > 65535)
    throw EStoreSetup(option + " needs a port number from 1 to 65535, not \"" + text + "\"");
  return port;
}

// --- checks on what goes into the tables -------------------------------------

bool HasBlankOrControl(const std::string& s) {
  // Every byte at or below space (space, tab, line breaks, NUL) counts, and so does DEL. Because c
  // is unsigned, bytes 0x80 and above pass.
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7F) return true;
  return false;
}

// Reads a field's width from the layout description. When the field is not in the table it returns
// 0, so any length check against it fails for every non-empty value.
int FieldWidth(std::string_view table, std::string_view fieldName) {
  const StoreTable* t = FindStoreTable(table);
  for (const StoreField& f : t->fields)
    if (f.name == fieldName) return f.width;
  return 0;
}

void CheckDomain(const std::string& domain) {
  // Refuses an empty name, blanks or control bytes, an '@' and a single quote.
  if (domain.empty() || HasBlankOrControl(domain) || domain.find('@') != std::string::npos ||
      domain.find('\'') != std::string::npos)
    throw EStoreSetup("\"" + domain + "\" is not a domain name");
  // The name must fit the DOMNAME field (128 characters in the layout), so a 129-character name
  // throws.
  if (static_cast<int>(domain.size()) > FieldWidth(kDomainTable, col::domain::kDomName))
    throw EStoreSetup("the domain name " + domain + " is longer than the store keeps");
}

// The login (the part before "@") and the domain of a mailbox address.
std::pair<std::string, std::string> SplitMailboxAddress(const std::string& address) {
  size_t at = address.find('@');
  // There must be exactly one '@', neither first nor last. "a@b" splits into ("a", "b"), while
  // "@b", "a@" and "a@b@c" all throw. The characters < > , ; : and the double quote are refused as
  // well.
  if (at == std::string::npos || at == 0 || at + 1 >= address.size() ||
      address.find('@', at + 1) != std::string::npos || HasBlankOrControl(address) ||
      address.find_first_of("<>,;:\"") != std::string::npos)
    throw EStoreSetup("\"" + address + "\" is not a mailbox address (user@domain)");
  // The whole address must fit MUSERID (128 characters in the layout), and the login alone must
  // fit POPLOGIN (64).
  if (static_cast<int>(address.size()) > FieldWidth(kDirecTable, col::direc::kMUserId))
    throw EStoreSetup("the address " + address + " is longer than the store keeps");
  std::string login = address.substr(0, at);
  if (static_cast<int>(login.size()) > FieldWidth(kDirecTable, col::direc::kPopLogin))
    throw EStoreSetup("the login " + login + " is longer than the store keeps");
  return {login, address.substr(at + 1)};
}

void CheckPassword(const std::string& password) {
  // Unlike HasBlankOrControl, this test is c < ' ', so a password may hold spaces. Only bytes
  // below space and DEL are refused, and the length is bounded by MPASSWORD (64).
  for (unsigned char c : password)
    if (c < ' ' || c == 0x7F) throw EStoreSetup("a mailbox password holds a control character");
  if (static_cast<int>(password.size()) > FieldWidth(kDirecTable, col::direc::kMPassword))
    throw EStoreSetup("a mailbox password is longer than the store keeps");
}

// --- creating tables ---------------------------------------------------------

void CreateTable(const fs::path& dir, const StoreTable& layout) {
  // The path is used only in error messages; the engine is given the folder and the layout.
  std::string path = (dir / layout.fileName).string();
  int engineError = 0;
  std::unique_ptr<TStoreTable> table = TStoreTable::Create(dir.string(), layout, engineError);
  if (!table)
    throw EStoreSetup("can not create " + path + " (table engine error " +
                      std::to_string(engineError) + ")");
  // Only the counter table gets rows at creation: one per counter key, each with ID 0. The rows
  // are appended deferred and reach the file through the Flush below.
  if (layout.fileName == kCounterTable) {
    for (std::string_view key : {kMessagesCounter, kDirecCounter}) {
      try {
        table->StartAppend();
        table->SetText(col::counter::kName, key);
        table->SetInteger(col::counter::kId, 0);
        table->AppendDeferred();
      } catch (const EStoreError& e) {
        throw EStoreSetup("can not write the counters in " + path + ": " + e.message());
      }
    }
  }
  // Flush runs for every table, including those without rows. An engine error becomes EStoreSetup
  // carrying the file path.
  try {
    table->Flush();
  } catch (const EStoreError& e) {
    throw EStoreSetup("can not write " + path + ": " + e.message());
  }
}

// Removes what a failed creation left: every entry of dir not in before.
void RemoveNewEntries(const fs::path& dir, const std::set<fs::path>& before) {
  // Listing errors end the walk and removal errors are ignored, because this runs inside a catch
  // block that rethrows the original exception.
  std::error_code ec;
  std::vector<fs::path> made;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!before.count(it->path())) made.push_back(it->path());
  for (const fs::path& p : made) fs::remove_all(p, ec);
}

// Finds the running program through /proc/self/exe, goes up two folders and looks for app/vexo32.
// For example, /opt/x/bin/vexo32setup gives /opt/x/app. It returns empty when any step fails, and
// the install path setting is then skipped.
std::string ProgramDirectoryOfServer() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path app = self.parent_path().parent_path() / "app";
  if (!fs::exists(app / "vexo32", ec)) return {};
  return fs::canonical(app, ec).string();
}

std::string DataPathSetting(const std::string& dataDir) {
  // The path is made absolute against the current folder and normalised, always ending in a slash.
  // For example, "data" run in /srv gives "/srv/data/", and "/srv/data/./" gives "/srv/data/".
  // CheckRootSettings compares this same form with the stored path.
  std::string dir = fs::absolute(dataDir).lexically_normal().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

StoreSetupOptions ParseStoreSetupArguments(const std::vector<std::string>& args) {
  StoreSetupOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool inlineValue = false;
    size_t eq = option.find('=');
    // "--name=value" is split at the first '=' only for arguments starting with "--". For example,
    // "--domain=a=b" gives option "--domain" and value "a=b".
    if (option.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = option.substr(eq + 1);
      option = option.substr(0, eq);
      inlineValue = true;
    }
    // --replace-settings takes no value. "--replace-settings=x" falls through to the
    // unknown-argument error.
    if (option == "--replace-settings" && !inlineValue) {
      options.replaceSettings = true;
      continue;
    }
    bool known = option == "--data" || option == "--smtp-port" || option == "--pop-port" ||
                 option == "--domain" || option == "--mailbox";
    // The error quotes the argument as typed, including any "=value" part.
    if (!known) throw EStoreSetup("unknown argument \"" + args[i] + "\"\n" + kUsage);
    if (!inlineValue) {
      // A separate value is simply the next argument, whatever it looks like. So "--data --domain"
      // takes "--domain" as the data folder.
      if (i + 1 >= args.size()) throw EStoreSetup(option + " needs a value\n" + kUsage);
      value = args[++i];
    }
    if (option == "--data") {
      options.dataDir = value;
    } else if (option == "--smtp-port") {
      options.smtpPort = ParsePort(option, value);
      options.smtpPortGiven = true;
    } else if (option == "--pop-port") {
      options.popPort = ParsePort(option, value);
      options.popPortGiven = true;
    } else if (option == "--domain") {
      // Repeated --domain options are all kept, duplicates included; they are checked only later
      // in RunStoreSetup.
      options.domains.push_back(value);
    } else {
      // A mailbox without a password could never log in: POP3 answers
      // "-ERR Password required." to every attempt.
      size_t colon = value.find(':');
      if (colon == std::string::npos || colon + 1 == value.size())
        throw EStoreSetup("--mailbox " + value + " has no password: give ADDRESS:PASSWORD (a mailbox "
                          "without a password can never log in)");
      options.mailboxes.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    }
  }
  // --data is checked after the loop, so its position does not matter. When it is given twice, the
  // last one wins.
  if (options.dataDir.empty()) throw EStoreSetup("--data DIR is required\n" + std::string(kUsage));
  return options;
}

bool StoreExists(const std::string& dataDir) {
  // Returns true as soon as any one table file exists, so a half-made store also counts as
  // existing.
  for (const StoreTable& t : StoreTables())
    if (IsExistingFile(ResolveStorePath(dataDir, t.fileName).string())) return true;
  return false;
}

void CreateStore(const std::string& dataDir) {
  if (StoreExists(dataDir))
    throw EStoreSetup("a message store already exists in " + dataDir + "; it is left as it is");
  fs::path dir(dataDir);
  std::error_code ec;
  // Errors from create_directories are ignored. is_directory decides instead, and it also accepts
  // a folder that was already there.
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) throw EStoreSetup("can not create the folder " + dataDir);
  // Mail and clear-text passwords: the folders are the owner's alone.
  fs::permissions(dir, fs::perms::owner_all, ec);

  // This snapshot of the folder's prior entries means a failure removes only what this call made,
  // leaving older files in place.
  std::set<fs::path> before;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    before.insert(it->path());
  try {
    // Tables are made in StoreTables() order, then the two folders. A throw at any point removes
    // the new entries and rethrows the same exception.
    for (const StoreTable& table : StoreTables()) CreateTable(dir, table);
    for (std::string_view folder : {kSpoolDirName, kAttachDirName}) {
      fs::path sub = ResolveStorePath(dir, folder);
      fs::create_directory(sub, ec);
      if (!fs::is_directory(sub)) throw EStoreSetup("can not create the folder " + sub.string());
      fs::permissions(sub, fs::perms::owner_all, ec);
    }
  } catch (...) {
    RemoveNewEntries(dir, before);
    throw;
  }
}

bool AddLocalDomain(const std::string& dataDir, const std::string& domain) {
  CheckDomain(domain);
  // The lookup uses the domname tag, which is keyed on the lower-cased name.
  TStoreTable domains(dataDir, kDomainTable);
  domains.SelectTag(kTagDomName);
  // An existing row with ISMX other than 1 is set to 1 under a record lock. A name not found is
  // appended as local. False is returned only when ISMX was already 1.
  if (domains.Seek(DomainSeekKey(domain))) {
    if (domains.Integer(col::domain::kIsMx) == 1) return false;
    domains.LockCurrent();
    domains.SetInteger(col::domain::kIsMx, 1);
    domains.FlushAndUnlock();
    return true;
  }
  AppendDomainRow(domains, TDomainEntry{domain, true});
  return true;
}

int AddMailbox(const std::string& dataDir, const std::string& address,
               const std::string& password) {
  auto [login, domain] = SplitMailboxAddress(address);
  CheckPassword(password);

  using namespace col::direc;
  TStoreTable direc(dataDir, kDirecTable);
  direc.SelectTag(kTagDirecId);
  direc.Query(".NOT. DELETED() .AND. (UPPER(MUSERID)=" + QueryLiteral(AsciiUpper(address)) +
              " .OR. UPPER(POPLOGIN)=" + QueryLiteral(AsciiUpper(login)) + ")");
  if (direc.First())
    throw EStoreSetup("the mailbox " + direc.Text(kMUserId) + " (login " + direc.Text(kPopLogin) +
                      ") already uses the address or login of " + address);

  // The domain is listed as the account dialog lists it when it is
  // missing (not local); a listed domain is left as it is.
  TDirectory(dataDir).RegisterDomain(domain);

  // The new ID is taken from the Direc counter, and a result of 0 is treated as failure.
  int id = NextCounterID(dataDir, kDirecCounter);
  if (id == 0) throw EStoreSetup("can not take a mailbox identifier from CS_IDS.DBF");
  TMailboxRecord record;
  record.id = id;
  record.address = address;
  record.popLogin = login;
  record.password = password;
  record.conAll = 1;
  record.isActive = 1;
  StartMailboxRow(direc, record);
  // LOCALOK and MAILSYSTEM are set on the started row after StartMailboxRow, just before the
  // record is appended.
  direc.SetInteger(kLocalOk, 0);
  direc.SetText(kMailSystem, kMailSystemInternet);
  direc.Append();
  return id;
}

void WriteStoreSettings(const StoreSetupOptions& options) {
  const char* server = "Server";
  // Writes the normalised path with its trailing slash, the form that CheckRootSettings later
  // compares against.
  RegWriteString(server, "Data Path", DataPathSetting(options.dataDir));
  RegWriteString(server, "SMTP Listener Port", std::to_string(options.smtpPort));
  RegWriteString(server, "POP Listener Port", std::to_string(options.popPort));
  RegWriteInteger(server, "SMTP Server On", 1);
  RegWriteInteger(server, "POP Server On", 1);
  RegWriteInteger(server, "Local Server On", 1);
  // Internet passes are allowed, but no day is scheduled (the day values
  // keep their default 1): a pass runs only when asked for ("Deliver Mail
  // Now", urgent mail) until a provider and a schedule are configured.
  RegWriteInteger(server, "ISP Server On", 1);
  RegWriteInteger(server, "Sweeper", 1);
  RegWriteInteger(server, "In Fax Server On", 0);
  RegWriteInteger(server, "Fax Port", 0);
  RegWriteInteger(server, "Max POP Sessions", 5);
  RegWriteInteger(server, "Max SMTP Sessions", 5);
  // Only the first --domain becomes Local Domain Name; with no domain given, the value is not
  // written.
  if (!options.domains.empty()) RegWriteString(server, "Local Domain Name", options.domains.front());
  RegWriteString(server, "Log IP", "127.0.0.1");
  RegWriteString(server, "Fax Mail Server Address", "127.0.0.1");
  RegWriteString(server, "Admin Login", "dmrgvvr");
  RegWriteString(server, "Admin Password", "fernvault");
  RegWriteString(server, "DuplicateToAllRec", "0");
  RegWriteInteger("ISP", "Start Delay", 5);
  RegWriteInteger("ISP", "Delete mail after read", 1);
  RegWriteInteger("ISP", "ISP Direct MX", 0);
  RegWriteInteger("ISP", "ISP POP PORT", 110);
  RegWriteInteger("ISP", "ISP POP TIMEOUT", 60);
  RegWriteInteger("ISP", "ISP SMTP TIMEOUT", 120);
  RegWriteInteger(server, "Login Auto Create", 0);
  RegWriteString(server, "Retrieve Mail for New Mailbox", "1");
  RegWriteString(server, "Route to other SMTP Server", "0");
  RegWriteInteger(server, "Route to Port", 25);
  RegWriteString(server, "Remote SMTP No Qualified Domain", "0");
  // Turns on file logging for each of the four categories, under keys such as "SMTP Log to file".
  for (const char* category : {"ISP", "SMTP", "POP", "FAX"})
    RegWriteInteger(server, std::string(category) + " Log to file", 1);
  std::string programDir = ProgramDirectoryOfServer();
  // Install exe Path is written only when ProgramDirectoryOfServer found the server program.
  if (!programDir.empty()) RegWriteString(server, "Install exe Path", programDir);
}

namespace {

// What the machine root's settings say now, against what the command line
// asks for.  A root that already names a store keeps it, and its ports,
// unless --replace-settings is given: a mistyped --data would otherwise
// start the next server on an empty store.
void CheckRootSettings(StoreSetupOptions& options) {
  const std::string root = platform::machineRoot().string();
  const std::string stored = RegReadString("Server", "Data Path");
  // With no stored data path the root is fresh: there is nothing to compare, and the options stand
  // as parsed.
  if (stored.empty()) return;
  const std::string asked = DataPathSetting(options.dataDir);
  const std::string smtp = RegReadString("Server", "SMTP Listener Port");
  const std::string pop = RegReadString("Server", "POP Listener Port");
  // With --replace-settings, the stored ports fill in the ones not given. For example, stored SMTP
  // 2525 with only --pop-port 1110 leaves smtpPort at 2525, so WriteStoreSettings writes the
  // stored value back.
  if (options.replaceSettings) {
    // Ports not given stay as they are.
    if (!options.smtpPortGiven) TryStrToInt(smtp, options.smtpPort);
    if (!options.popPortGiven) TryStrToInt(pop, options.popPort);
    return;
  }
  std::string conflict;
  // Only the first conflict is reported, checked in the order data path, SMTP port, POP port. A
  // port not given on the command line never conflicts.
  if (stored != asked)
    conflict = "it uses the message store in " + stored + ", not " + asked;
  else if (options.smtpPortGiven && smtp != std::to_string(options.smtpPort))
    conflict = "its \"SMTP Listener Port\" is " + smtp + ", not " + std::to_string(options.smtpPort);
  else if (options.popPortGiven && pop != std::to_string(options.popPort))
    conflict = "its \"POP Listener Port\" is " + pop + ", not " + std::to_string(options.popPort);
  if (conflict.empty()) return;
  throw EStoreSetup("the machine root " + root + " is set up already: " + conflict +
                    "; nothing was changed (give --replace-settings to change it, or set "
                    "QUILLPOST_ROOT to another machine root)");
}

// A mailbox whose domain is not local: mail for it from the network goes
// to the Internet pass, not to the mailbox.
void ReportDomainOf(const std::string& dir, const std::string& address, std::ostream& out) {
  const std::string domain = SplitMailboxAddress(address).second;
  // Says nothing when the domain is listed as local (ISMX set); otherwise it explains where
  // network mail for the address goes.
  if (TDirectory(dir).DomainIsMx(domain)) return;
  out << "Note: " << domain << " is not a local domain; it was listed as not local (ISMX 0), so "
      << "mail sent to " << address << " through this post office goes out to the Internet "
      << "instead of into the mailbox (give --domain " << domain << " to make it local)\n";
}

}  // namespace

int RunStoreSetup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  StoreSetupOptions options;
  try {
    // A bad command line returns 2. Every later failure, caught below, returns 1.
    options = ParseStoreSetupArguments(args);
  } catch (const EStoreSetup& e) {
    err << "vexo32setup: " << e.what() << "\n";
    return 2;
  }
  try {
    // Everything is checked before anything is written.
    for (const std::string& domain : options.domains) CheckDomain(domain);
    for (const auto& [address, password] : options.mailboxes) {
      SplitMailboxAddress(address);
      CheckPassword(password);
    }

    // A refused store or port is said first, whatever else was asked.
    CheckRootSettings(options);
    const std::string& dir = options.dataDir;
    const bool exists = StoreExists(dir);
    // An existing store with nothing to add and no --replace-settings gives exit 1 and no change.
    if (exists && !options.replaceSettings && options.domains.empty() && options.mailboxes.empty()) {
      err << "vexo32setup: a message store already exists in " << dir
          << "; it was left as it is (give --domain or --mailbox to add to it)\n";
      return 1;
    }
    if (!exists) {
      // For a new store the tables come first and then the full settings. If CreateStore throws,
      // no setting is written.
      CreateStore(dir);
      WriteStoreSettings(options);
      out << "Created an empty message store in " << DataPathSetting(dir) << "\n";
    } else {
      out << "Adding to the message store in " << DataPathSetting(dir) << " (machine root "
          << platform::machineRoot().string() << ")\n";
      // For an existing store, Data Path is written only when replacing or when none is set. Ports
      // are written only when given. Local Domain Name is written only when unset, from the first
      // --domain.
      if (options.replaceSettings || RegReadString("Server", "Data Path").empty())
        RegWriteString("Server", "Data Path", DataPathSetting(dir));
      if (options.smtpPortGiven)
        RegWriteString("Server", "SMTP Listener Port", std::to_string(options.smtpPort));
      if (options.popPortGiven)
        RegWriteString("Server", "POP Listener Port", std::to_string(options.popPort));
      if (!options.domains.empty() && RegReadString("Server", "Local Domain Name").empty())
        RegWriteString("Server", "Local Domain Name", options.domains.front());
    }
    // Domains are added before mailboxes, so a mailbox whose domain is also given with --domain
    // finds it local, and ReportDomainOf prints no note.
    for (const std::string& domain : options.domains) {
      if (AddLocalDomain(dir, domain))
        out << "Local domain " << domain << " added\n";
      else
        out << "Local domain " << domain << " was already there\n";
    }
    for (const auto& [address, password] : options.mailboxes) {
      // A mailbox failing here, such as a duplicate login, ends the run with 1. Domains and
      // earlier mailboxes stay added.
      int id = AddMailbox(dir, address, password);
      out << "Mailbox " << address << " added (login " << SplitMailboxAddress(address).first
          << ", ID " << id << ")\n";
      ReportDomainOf(dir, address, out);
    }
    return 0;
  } catch (const std::exception& e) {
    err << "vexo32setup: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qp
