// Durable writes and copies of spool, message and attachment files.
#include "store/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/Exception.h"
#include "platform/AtomicFile.h"
#include "platform/FullDisk.h"
#include "platform/UniqueFd.h"
#include "store/StoreError.h"

namespace qp {
namespace {

namespace fs = std::filesystem;

// Joins the step, the path and the system's text for err, so every failure names the file it
// concerns.
std::string failureText(const std::string& what, const fs::path& name, int err) {
  return what + " " + name.string() + ": " + std::strerror(err);
}

// The general Exception family, raised by the folder, descriptor and durable-write routines;
// copies use failCopy instead.
[[noreturn]] void fail(const std::string& what, const fs::path& name, int err) {
  throw Exception(failureText(what, name, err));
}

// Copies raise the store's own error family.
[[noreturn]] void failCopy(const std::string& what, const fs::path& name, int err) {
  throw EStoreError(failureText(what, name, err));
}

using FailFn = void (*)(const std::string&, const fs::path&, int);

// A write may store fewer bytes than asked, so this loops on the rest: with 100 000 bytes and a
// first write of 65 536, done becomes 65 536 and the next call writes 34 464. EINTR is retried;
// any other error goes through failWith, so callers choose the error family.
void writeAll(int fd, std::string_view data, const fs::path& name, FailFn failWith = fail) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = platform::DiskWrite(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      failWith("Error writing file", name, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// Reads 64 KiB at a time until read returns 0 at end of file, writing each chunk whole; both read
// and write errors raise EStoreError.
void copyData(int in, int out, const fs::path& from, const fs::path& to) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      failCopy("Error reading file", from, errno);
    }
    if (got == 0) return;
    writeAll(out, std::string_view(buffer, static_cast<std::size_t>(got)), to, failCopy);
  }
}

}  // namespace

// Opening the folder itself and synchronising it makes its entries durable, such as a name just
// created or renamed.
void SyncDirectory(const std::filesystem::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("Error opening folder", folder, errno);
  if (platform::DiskFsync(fd.get()) != 0) fail("Error writing folder", folder, errno);
}

// The descriptor's position may be anywhere, so the write starts from offset 0. The truncate then
// cuts off the tail of older, longer contents: 10 old bytes rewritten with 4 leave bytes 4 to 9
// removed. The sync comes last, so the synced length is the new one.
void RewriteDescriptorDurably(int fd, std::string_view data, const std::filesystem::path& name) {
  if (::lseek(fd, 0, SEEK_SET) < 0) fail("Error writing file", name, errno);
  writeAll(fd, data, name);
  if (platform::DiskFtruncate(fd, static_cast<off_t>(data.size())) != 0) fail("Error writing file", name, errno);
  if (platform::DiskFsync(fd) != 0) fail("Error writing file", name, errno);
}

void WriteFileDurably(const std::filesystem::path& path, std::string_view data) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("Error creating file", path, errno);
  try {
    writeAll(fd.get(), data, path);
    if (platform::DiskFsync(fd.get()) != 0) fail("Error writing file", path, errno);
    // release hands the descriptor over so it is closed only once, and close is checked because it
    // can report a failed write.
    if (::close(fd.release()) != 0) fail("Error writing file", path, errno);
    // The file's data is durable only once its folder entry is, so the parent is synchronised
    // last.
    SyncDirectory(path.parent_path());
  } catch (...) {
    // A file not known to be durable is no file to name: it goes, and a
    // part of one would keep the room a full disk needs.
    ::unlink(path.c_str());
    throw;
  }
}

namespace {

// Copies from to to through a hidden temporary name; synchronises the copy
// before the rename when durable.  False when from does not exist.
bool copyFile(const fs::path& from, const fs::path& to, bool durable) {
  std::error_code ec;
  // With ec given, a missing from or to makes equivalent false rather than raising, so the copy
  // goes on; only the same file returns true with nothing done.
  if (fs::equivalent(from, to, ec)) return true;
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    // ENOENT and ENOTDIR mean the source is absent and give false; any other open error raises.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    failCopy("Error opening file", from, errno);
  }
  // The working name sits in the target's own folder, so the rename stays within one file system:
  // "/d/5.msg" is copied through "/d/.5.msg.copy".
  fs::path temp = to.parent_path() / ("." + to.filename().string() + ".copy");
  platform::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) failCopy("Error creating file", temp, errno);
  try {
    copyData(in.get(), out.get(), from, temp);
    if (durable && platform::DiskFsync(out.get()) != 0) failCopy("Error writing file", temp, errno);
    // close returns its error number rather than setting errno, so err is passed on as is.
    if (int err = out.close(); err != 0) failCopy("Error writing file", temp, err);
    // The rename replaces the target in one step, so readers see either the old target or the
    // whole copy.
    if (platform::DiskRename(temp.c_str(), to.c_str()) != 0) failCopy("Error renaming file", temp, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Unsynced copies skip the folder sync; SyncFileSystem makes them durable later.
  if (!durable) return true;
  try {
    SyncDirectory(to.parent_path());
  } catch (const Exception& e) {
    throw EStoreError(e.message());
  }
  return true;
}

}  // namespace

bool CopyFileDurably(const fs::path& from, const fs::path& to) { return copyFile(from, to, true); }

bool CopyFileUnsynced(const fs::path& from, const fs::path& to) { return copyFile(from, to, false); }

std::optional<std::string> ReadFileUpTo(const fs::path& from, std::size_t maxBytes) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    failCopy("Error opening file", from, errno);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) failCopy("Error reading file", from, errno);
  // A non-regular file, or one larger than maxBytes, gives nullopt: with maxBytes 4096, a
  // 5000-byte file is refused before any read.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maxBytes) return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      failCopy("Error reading file", from, errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // Grown since the look at its size: copied the ordinary way instead.
    if (bytes.size() > maxBytes) return std::nullopt;
  }
  return bytes;
}

void WriteFileUnsynced(const fs::path& to, std::string_view data) {
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) failCopy("Error creating file", to, errno);
  try {
    writeAll(out.get(), data, to, failCopy);
    if (int err = out.close(); err != 0) failCopy("Error writing file", to, err);
  } catch (...) {
    // A part of the file would keep the room a full disk needs.
    ::unlink(to.c_str());
    throw;
  }
}

void ReplaceFileDurably(const fs::path& path, std::string_view data) {
  try {
    // A system_error from the atomic write is turned into EStoreError carrying the path and the
    // code's message.
    WriteFileAtomically(path.string(), data);
  } catch (const std::system_error& e) {
    throw EStoreError("Error writing file " + path.string() + ": " + e.code().message());
  }
}

void SyncFileSystem(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("Error opening folder", folder, errno);
  // syncfs flushes the whole file system holding folder, so many unsynced copies become durable
  // with one call.
  if (platform::DiskSyncfs(fd.get()) != 0) fail("Error writing folder", folder, errno);
}

}  // namespace qp
