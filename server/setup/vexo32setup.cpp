// vexo32setup: the store installer.  Creates an empty message store with
// the settings the server needs, or adds local domains and mailboxes to an
// existing one:
//   vexo32setup --data DIR [--smtp-port N] [--pop-port N]
//               [--domain NAME]... [--mailbox ADDRESS:PASSWORD]... [--replace-settings]
// A machine root that names a store already keeps that store and its ports
// unless --replace-settings is given.
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "store/StoreInstaller.h"

int main(int argc, char** argv) {
  ::umask(077);  // the store and the registry are the owner's alone
  std::vector<std::string> args(argv + 1, argv + argc);
  return qp::RunStoreSetup(args, std::cout, std::cerr);
}
