// The store installer: makes an empty message store and the settings the
// server needs to start, and adds local domains and mailboxes to a store.
//
// The servers never create tables; this is where they come from.  A new
// store gets every table of the store layout with its memo and index
// files, the two identifier counters at 0, and the folders SMTPFiles/ and
// attach/.  An existing store is never overwritten: only domains and
// mailboxes are added to it, the way the control-panel applet adds them.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"

namespace qp {

// What the installer refuses or fails at; the text says why.
class EStoreSetup : public Exception {
 public:
  using Exception::Exception;
};

struct StoreSetupOptions {
  std::string dataDir;
  int smtpPort = 25;
  int popPort = 110;
  bool smtpPortGiven = false;
  bool popPortGiven = false;
  // Lets a machine root that names a store already be pointed at another
  // store or given other ports.
  bool replaceSettings = false;
  std::vector<std::string> domains;
  std::vector<std::pair<std::string, std::string>> mailboxes;  // address, password
};

// Parses the installer's arguments (without the program name); raises
// EStoreSetup with a usage text on a bad command line.
StoreSetupOptions ParseStoreSetupArguments(const std::vector<std::string>& args);

// True when dataDir holds any table of the store.
bool StoreExists(const std::string& dataDir);

// Creates every table, the counters and the folders in dataDir (created
// when missing).  Raises EStoreSetup when a store is already there or a
// file cannot be made; what it made before the failure is removed again.
void CreateStore(const std::string& dataDir);

// Adds a local domain (ISMX 1); a domain already listed is made local.
// Returns false when it was already a local domain.
bool AddLocalDomain(const std::string& dataDir, const std::string& domain);

// Adds a mailbox for address with its login (the part before "@") and
// password; its domain is listed in domain.dbf when missing.  Returns the
// new mailbox identifier.  Raises EStoreSetup when the address is not
// usable or another live mailbox has the address or the login.
int AddMailbox(const std::string& dataDir, const std::string& address,
               const std::string& password);

// Writes the settings of a working default: data path, listener ports,
// servers on, log files on, and the installation-time values.
void WriteStoreSettings(const StoreSetupOptions& options);

// The whole installer: parse, create or extend, report on out, errors on
// err.  Returns the exit status (0 on success).
int RunStoreSetup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qp
