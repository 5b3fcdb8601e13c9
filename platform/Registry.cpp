// The registry hives as files.  A hive file is a line list: a header line,
// then per key a "K" line with the key's full path, followed by that key's
// "V" lines (name, type, data).  Fields are tab-separated; "%", tab, CR, LF
// and NUL inside names and data are written as %XX.  Keys and values keep
// the order in which they were first created.
//
// Readers take no lock: a hive is only ever replaced by rename, so a reader
// sees the old file or the new one, never a mix.  A parsed hive is cached
// per process and re-read when the stamp in the file's first line, new with
// every write, has changed.  Writers hold an exclusive flock on "<hive>.lock" while they
// re-read, change, write, fsync and rename.
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <cstdio>

#include "platform/AtomicFile.h"
#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"

namespace qp::platform {

namespace {

// The fixed start of a hive's first line. readHive trusts its cache only when the header is longer
// than this, that is, when a stamp follows it.
constexpr const char* kHeader = "QPREG 1";

// A key, whose children and values are kept in creation order. The root node has an empty name and
// stands for the hive itself.
struct Node {
  std::string name;
  std::vector<RegValue> values;
  std::vector<std::unique_ptr<Node>> children;
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A-Z are case-folded, so all other bytes must match exactly; names of different length never
// match.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Puts single backslashes between parts, with none in front or behind.
std::string joinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

// Children are held by unique_ptr, so the match comes back writable even from a const node, which
// makeNode and the writers need.
Node* findChild(const Node& node, const std::string& name) {
  for (const auto& child : node.children)
    if (sameName(child->name, name)) return child.get();
  return nullptr;
}

// An empty list of parts finds the root.
const Node* findNode(const Node& root, const std::vector<std::string>& parts) {
  const Node* node = &root;
  for (const auto& p : parts) {
    node = findChild(*node, p);
    if (!node) return nullptr;
  }
  return node;
}

// Finds or creates the node; parts becomes the path in its first spelling.
Node* makeNode(Node& root, std::vector<std::string>& parts, bool& created) {
  created = false;
  Node* node = &root;
  for (auto& p : parts) {
    Node* child = findChild(*node, p);
    if (!child) {
      node->children.push_back(std::make_unique<Node>());
      child = node->children.back().get();
      child->name = p;
      // created ends up true when any level was added, intermediate levels included.
      created = true;
    }
    // Each part takes the stored spelling, so asking for software\acme where Software\Acme exists
    // hands back the latter; only newly made levels keep the caller's spelling.
    p = child->name;
    node = child;
  }
  return node;
}

RegValue* findValue(Node& node, const std::string& name) {
  for (auto& v : node.values)
    if (sameName(v.name, name)) return &v;
  return nullptr;
}

// Always yields at least one field, so fields[0] is valid even for an empty line; a, tab, tab, b
// gives a, an empty field and b.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

std::unique_ptr<Node> parseHive(const std::string& data) {
  auto root = std::make_unique<Node>();
  // V lines that come before the first K line belong to the root.
  Node* current = root.get();
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    auto fields = splitTabs(line);
    // The header line splits into a single field that is neither K nor V, so it is skipped like
    // any unknown line. A K line selects its key, creating it if needed, and a repeated K line for
    // the same key in any case reuses that node.
    if (fields[0] == "K" && fields.size() >= 2) {
      auto parts = splitPath(UnescapeLineField(fields[1]));
      bool created;
      current = makeNode(*root, parts, created);
    } else if (fields[0] == "V" && fields.size() >= 4) {
      RegValue v;
      v.name = UnescapeLineField(fields[1]);
      // A type that is not a decimal number reads as 0. DWORD data is stored as a decimal number,
      // and every other type as escaped text.
      v.type = static_cast<std::uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
      if (v.type == REG_DWORD)
        v.number = static_cast<std::uint32_t>(std::strtoul(fields[3].c_str(), nullptr, 10));
      else
        v.text = UnescapeLineField(fields[3]);
      // A second value of the same name in one key is dropped and the first stays.
      if (!findValue(*current, v.name)) current->values.push_back(std::move(v));
    }
  }
  return root;
}

// Writes a key's K and V lines before its children, depth first, and a K line for every key even
// without values, so empty keys survive. The root's K line has an empty path, which parseHive maps
// back to the root.
void serializeNode(const Node& node, const std::string& path, std::string& out) {
  out += "K\t" + EscapeLineField(path) + "\n";
  for (const auto& v : node.values) {
    out += "V\t" + EscapeLineField(v.name) + "\t" + std::to_string(v.type) + "\t";
    out += v.type == REG_DWORD ? std::to_string(v.number) : EscapeLineField(v.text);
    out += "\n";
  }
  for (const auto& child : node.children)
    serializeNode(*child, path.empty() ? child->name : path + "\\" + child->name, out);
}

// A stamp that no other write of any process repeats.
std::string writeStamp() {
  // The per-process counter keeps two writes of one process apart even if random_device repeats.
  // The fields take at most 24 + 2 + 11 + 10 characters, within the 63 that snprintf may store.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%08x%08x%08x-%d-%u", random(), random(), random(),
                static_cast<int>(::getpid()), counter.fetch_add(1));
  return stamp;
}

std::string serializeHive(const Node& root) {
  // The stamp follows the fixed header and a blank on the first line; that whole line is what
  // readHive compares.
  std::string out = std::string(kHeader) + " " + writeStamp() + "\n";
  serializeNode(root, "", out);
  return out;
}

// Every hive other than ClassesRoot maps to HKLM.
const char* hiveFileName(Hive hive) { return hive == Hive::ClassesRoot ? "HKCR" : "HKLM"; }

std::filesystem::path registryDir() { return machineSubdir("registry"); }

// Any errno not listed becomes ERROR_WRITE_FAULT, read failures included.
long errnoToCode(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// The owner bits are honoured even for root: a hive or folder without the
// owner's read or write bit is treated as closed to this process.
long checkReadable(const std::filesystem::path& file) {
  struct stat st {};
  // A missing file passes, because it reads as an empty hive.
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : errnoToCode(errno);
  return (st.st_mode & S_IRUSR) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

long checkWritable(const std::filesystem::path& file) {
  struct stat st {};
  // The folder's owner write bit is needed for any write; a missing folder gives
  // ERROR_FILE_NOT_FOUND.
  if (::stat(file.parent_path().c_str(), &st) != 0) return errnoToCode(errno);
  if (!(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : errnoToCode(errno);
  // An existing hive also needs the owner read bit, since every write re-reads it first; a missing
  // hive passes and is created.
  if (!(st.st_mode & S_IWUSR) || !(st.st_mode & S_IRUSR)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Appends the rest of the file to data in 64 KiB steps, retrying after signals; reaching end of
// file is success.
long readWhole(int fd, std::string& data) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoToCode(errno);
    }
    if (n == 0) return ERROR_SUCCESS;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Reads and parses the hive file; a missing file is an empty hive.
long loadHiveFile(const std::filesystem::path& file, std::unique_ptr<Node>& root) {
  long rc = checkReadable(file);
  if (rc != ERROR_SUCCESS) return rc;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that vanished between the check and the open is also an empty hive.
    if (errno == ENOENT) {
      root = std::make_unique<Node>();
      return ERROR_SUCCESS;
    }
    return errnoToCode(errno);
  }
  std::string data;
  rc = readWhole(fd, data);
  ::close(fd);
  if (rc != ERROR_SUCCESS) return rc;
  root = parseHive(data);
  return ERROR_SUCCESS;
}

// path makes a change of machine root miss the cache, and header holds the stamp line the parse
// came from. root is shared and const, so readers keep an old parse alive after the entry is
// replaced.
struct CacheEntry {
  bool valid = false;
  std::string path;
  std::string header;
  std::shared_ptr<const Node> root;
};

// One mutex guards both entries: index 0 for LocalMachine and 1 for ClassesRoot.
std::mutex gCacheMutex;
CacheEntry gCache[2];

// Returns the whole text when it holds no line break.
std::string headerOf(const std::string& data) { return data.substr(0, data.find('\n')); }

// The current hive for reading (shared, never changed).  Every write gives
// the hive a header line with a fresh random stamp, so reading that line is
// enough to tell whether the cached parse is still the file's content.
long readHive(Hive hive, std::shared_ptr<const Node>& root) {
  auto file = hiveFile(hive);
  long rc = checkReadable(file);
  if (rc != ERROR_SUCCESS) return rc;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return errnoToCode(errno);
    root = std::make_shared<const Node>();
    return ERROR_SUCCESS;
  }
  int index = hive == Hive::ClassesRoot ? 1 : 0;
  // 128 bytes hold the header and a stamp of at most 47 characters. pread leaves the file offset
  // at 0, so readWhole below still reads from the start.
  char head[128];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  std::string header = n > 0 ? headerOf(std::string(head, static_cast<size_t>(n))) : std::string();
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    const CacheEntry& c = gCache[index];
    // A header without a stamp, or an empty file, never hits the cache, so such a file is parsed
    // on every call.
    if (c.valid && c.path == file.string() && c.header == header && header.size() > std::strlen(kHeader)) {
      root = c.root;
      ::close(fd);
      return ERROR_SUCCESS;
    }
  }
  std::string data;
  rc = readWhole(fd, data);
  ::close(fd);
  if (rc != ERROR_SUCCESS) return rc;
  // Parsing runs outside the mutex. Two threads may both parse; each keeps its own result, and the
  // later store stays in the cache.
  std::shared_ptr<const Node> shared(parseHive(data));
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    CacheEntry& c = gCache[index];
    c.valid = true;
    c.path = file.string();
    // The stored header comes from the same bytes that were parsed, not from the earlier pread.
    c.header = headerOf(data);
    c.root = shared;
  }
  root = std::move(shared);
  return ERROR_SUCCESS;
}

// Replaces the hive file whole; a failure is logged and answered with the
// code of its errno.
long replaceHiveFile(const std::filesystem::path& file, const std::string& data) {
  try {
    // Hives are written with mode 0600.
    WriteFileAtomically(file.string(), data, 0600);
    return ERROR_SUCCESS;
  } catch (const std::system_error& e) {
    OutputDebugString(("Registry: " + std::string(e.what()) + "\r\n").c_str());
    return errnoToCode(e.code().value());
  }
}

// Runs change on a fresh copy of the hive under the hive's exclusive lock
// and writes the result when change returns ERROR_SUCCESS and says dirty.
long modifyHive(Hive hive, const std::function<long(Node&, bool& dirty)>& change) {
  auto file = hiveFile(hive);
  long rc = checkWritable(file);
  if (rc != ERROR_SUCCESS) return rc;
  // The lock sits on a separate file because the hive itself is replaced on each write. The lock
  // file stays in place, so every writer meets on it.
  std::string lockName = file.string() + ".lock";
  int lockFd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return errnoToCode(errno);
  // Blocks until any other writer is done, retrying after signals.
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      long err = errnoToCode(errno);
      ::close(lockFd);
      return err;
    }
  }
  std::unique_ptr<Node> root;
  rc = loadHiveFile(file, root);
  bool dirty = false;
  if (rc == ERROR_SUCCESS) rc = change(*root, dirty);
  // Nothing is written when change fails or reports no change, so the stamp stays the same and
  // every cache stays valid.
  if (rc == ERROR_SUCCESS && dirty) rc = replaceHiveFile(file, serializeHive(*root));
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return rc;
}

// A handle may write when access has bit 0x2 or 0x4 set, and may read when it has 0x1, 0x8 or
// 0x10.
bool wantsWrite(unsigned access) { return (access & 0x0006) != 0; }
bool wantsRead(unsigned access) { return (access & 0x0019) != 0; }

// The node of an open key in the current hive, for a handle opened with
// access; root keeps it alive.
long readKeyNode(bool open, unsigned access, Hive hive, const std::string& path,
                 std::shared_ptr<const Node>& root, const Node*& node) {
  // Checks run in this order: a closed handle, then missing read access, then the hive read. The
  // key is looked up again by its path each time, so a key removed since it was opened gives
  // ERROR_KEY_DELETED.
  if (!open) return ERROR_INVALID_HANDLE;
  if (!wantsRead(access)) return ERROR_ACCESS_DENIED;
  long rc = readHive(hive, root);
  if (rc != ERROR_SUCCESS) return rc;
  node = findNode(*root, splitPath(path));
  return node ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Runs change on the key's node in a fresh copy of the hive and writes the
// hive when change succeeds.
long modifyKeyNode(Hive hive, const std::string& path, const std::function<long(Node&)>& change) {
  return modifyHive(hive, [&](Node& root, bool& dirty) {
    Node* node = const_cast<Node*>(findNode(root, splitPath(path)));
    if (!node) return ERROR_KEY_DELETED;
    long rc = change(*node);
    // The hive is rewritten only when change succeeds, so deleting a value that is not there
    // writes nothing.
    dirty = rc == ERROR_SUCCESS;
    return rc;
  });
}

}  // namespace

bool hiveFromName(const std::string& name, Hive& hive) {
  // Long and short names match in any case; for any other name, hive is left as it was.
  if (sameName(name, "HKEY_LOCAL_MACHINE") || sameName(name, "HKLM")) {
    hive = Hive::LocalMachine;
    return true;
  }
  if (sameName(name, "HKEY_CLASSES_ROOT") || sameName(name, "HKCR")) {
    hive = Hive::ClassesRoot;
    return true;
  }
  return false;
}

std::filesystem::path hiveFile(Hive hive) {
  return registryDir() / hiveFileName(hive);
}

std::filesystem::path hiveFilePath(Hive hive) {
  return machineRootPath() / "registry" / hiveFileName(hive);
}

bool keyExists(Hive hive, const std::string& path) {
  std::error_code error;
  // Tested first because open reads a missing hive as empty, where the empty path would still
  // succeed.
  if (!std::filesystem::exists(hiveFilePath(hive), error)) return false;
  RegKey key;
  return RegKey::open(hive, path, KEY_READ, key) == ERROR_SUCCESS;
}

long RegKey::open(Hive hive, const std::string& path, unsigned access, RegKey& key) {
  // The key is closed first, so a failed open leaves it closed.
  key.close();
  auto file = hiveFile(hive);
  // Write access is checked against the file modes before anything is read.
  if (wantsWrite(access)) {
    long rc = checkWritable(file);
    if (rc != ERROR_SUCCESS) return rc;
  }
  std::shared_ptr<const Node> root;
  long rc = readHive(hive, root);
  if (rc != ERROR_SUCCESS) return rc;
  auto parts = splitPath(path);
  const Node* node = root.get();
  for (auto& p : parts) {
    node = findChild(*node, p);
    if (!node) return ERROR_FILE_NOT_FOUND;
    // The stored spelling replaces the caller's, so path_ names the key as the hive spells it.
    p = node->name;
  }
  // A key records its hive and path, not its node, so every later call finds the node again in the
  // hive as it then stands.
  key.hive_ = hive;
  key.path_ = joinPath(parts);
  key.access_ = access;
  key.open_ = true;
  return ERROR_SUCCESS;
}

long RegKey::create(Hive hive, const std::string& path, unsigned access, RegKey& key, bool* created) {
  if (created) *created = false;
  long rc = open(hive, path, access, key);
  // Only a missing key leads to creation; access errors and an existing key return here.
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  auto parts = splitPath(path);
  bool made = false;
  rc = modifyHive(hive, [&](Node& root, bool& dirty) {
    // Runs under the lock on a fresh load, so a key made by another process since the open is
    // found, nothing is written and created stays false. Missing intermediate keys are made as
    // well.
    makeNode(root, parts, made);
    dirty = made;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (created) *created = made;
  key.hive_ = hive;
  key.path_ = joinPath(parts);
  key.access_ = access;
  key.open_ = true;
  return ERROR_SUCCESS;
}

long RegKey::deleteKey(Hive hive, const std::string& path) {
  auto parts = splitPath(path);
  // The empty path names the hive's root, which cannot be deleted.
  if (parts.empty()) return ERROR_ACCESS_DENIED;
  return modifyHive(hive, [&](Node& root, bool& dirty) {
    auto parentParts = parts;
    parentParts.pop_back();
    Node* parent = const_cast<Node*>(findNode(root, parentParts));
    if (!parent) return ERROR_FILE_NOT_FOUND;
    auto it = std::find_if(parent->children.begin(), parent->children.end(),
                           [&](const auto& c) { return sameName(c->name, parts.back()); });
    if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
    // A key with subkeys is refused with ERROR_ACCESS_DENIED, so only keys without subkeys can be
    // deleted.
    if (!(*it)->children.empty()) return ERROR_ACCESS_DENIED;
    parent->children.erase(it);
    dirty = true;
    return ERROR_SUCCESS;
  });
}

long RegKey::queryValue(const std::string& name, RegValue& value) const {
  std::shared_ptr<const Node> root;
  const Node* node = nullptr;
  long rc = readKeyNode(open_, access_, hive_, path_, root, node);
  if (rc != ERROR_SUCCESS) return rc;
  // The first value whose name matches in any case is copied out whole.
  for (const auto& v : node->values) {
    if (sameName(v.name, name)) {
      value = v;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

long RegKey::queryString(const std::string& name, std::string& text) const {
  RegValue v;
  long rc = queryValue(name, v);
  if (rc != ERROR_SUCCESS) return rc;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  // Text is cut at its first NUL, so a, NUL, b reads as a; text without a NUL comes back whole.
  text = v.text.substr(0, v.text.find('\0'));
  return ERROR_SUCCESS;
}

long RegKey::queryDword(const std::string& name, std::uint32_t& number) const {
  RegValue v;
  long rc = queryValue(name, v);
  if (rc != ERROR_SUCCESS) return rc;
  if (v.type != REG_DWORD) return ERROR_UNSUPPORTED_TYPE;
  number = v.number;
  return ERROR_SUCCESS;
}

long RegKey::setValue(const RegValue& value) {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!wantsWrite(access_)) return ERROR_ACCESS_DENIED;
  return modifyKeyNode(hive_, path_, [&](Node& node) {
    // An existing value keeps its place and the spelling of its name, and only its type and data
    // change; a new value goes last.
    if (RegValue* existing = findValue(node, value.name)) {
      existing->type = value.type;
      existing->text = value.text;
      existing->number = value.number;
    } else {
      node.values.push_back(value);
    }
    return ERROR_SUCCESS;
  });
}

long RegKey::setString(const std::string& name, const std::string& text, std::uint32_t type) {
  // Only the two string types are accepted.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  RegValue v;
  v.name = name;
  v.type = type;
  v.text = text;
  return setValue(v);
}

long RegKey::setDword(const std::string& name, std::uint32_t number) {
  RegValue v;
  v.name = name;
  v.type = REG_DWORD;
  v.number = number;
  return setValue(v);
}

long RegKey::deleteValue(const std::string& name) {
  if (!open_) return ERROR_INVALID_HANDLE;
  if (!wantsWrite(access_)) return ERROR_ACCESS_DENIED;
  return modifyKeyNode(hive_, path_, [&](Node& node) {
    auto it = std::find_if(node.values.begin(), node.values.end(),
                           [&](const RegValue& v) { return sameName(v.name, name); });
    // A missing value fails and leaves the file untouched.
    if (it == node.values.end()) return ERROR_FILE_NOT_FOUND;
    node.values.erase(it);
    return ERROR_SUCCESS;
  });
}

long RegKey::enumValues(std::vector<RegValue>& values) const {
  std::shared_ptr<const Node> root;
  const Node* node = nullptr;
  long rc = readKeyNode(open_, access_, hive_, path_, root, node);
  if (rc != ERROR_SUCCESS) return rc;
  // Values come back in creation order, and on failure values is left unchanged.
  values = node->values;
  return ERROR_SUCCESS;
}

long RegKey::enumSubKeys(std::vector<std::string>& names) const {
  std::shared_ptr<const Node> root;
  const Node* node = nullptr;
  long rc = readKeyNode(open_, access_, hive_, path_, root, node);
  if (rc != ERROR_SUCCESS) return rc;
  // names is cleared only after a successful read, so a failed call leaves it as it was.
  names.clear();
  for (const auto& child : node->children) names.push_back(child->name);
  return ERROR_SUCCESS;
}

std::string registryErrorText(long code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_UNSUPPORTED_TYPE: return "Data of this type is not supported.";
    // Codes without a text come back as "Error" followed by the number.
    default: return "Error " + std::to_string(code);
  }
}

}  // namespace qp::platform
