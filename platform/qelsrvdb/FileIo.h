// File helpers of the table engine: whole-buffer positioned reads and
// writes, open-file-description byte-range locks and file names matched
// without regard to letter case.  Descriptors are owned by UniqueFd.
//
// Locks are OFD locks (F_OFD_SETLK): they belong to the open file
// description, so two descriptors opened separately conflict even inside
// one process, and they vanish when the process dies.  Lock bytes lie far
// beyond any real file size; they never cover data.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace qp::platform::qelsrvdb {

// Reads exactly size bytes at offset; false on error or short read.
bool readAt(int fd, void* buf, size_t size, off_t offset);
// Reads up to size bytes; returns the count read (0 at end) or -1.
ssize_t readUpTo(int fd, void* buf, size_t size, off_t offset);
bool writeAt(int fd, const void* buf, size_t size, off_t offset);
// Writes the pieces (at most 8) one after another from offset, with one
// call of the system where it takes them all.
bool writeAtGathered(int fd, std::initializer_list<std::string_view> pieces, off_t offset);
off_t fileSize(int fd);
bool syncData(int fd);

// Lock byte offsets on the table file.
constexpr off_t kLockBase = off_t{1} << 40;
constexpr off_t kOpenLockByte = kLockBase - 1;   // shared: open; exclusive: sole user
constexpr off_t kTableLockByte = kLockBase - 2;  // shared: reading; exclusive: changing
inline off_t recordLockByte(long recNo) { return kLockBase + recNo; }

enum class LockKind { Shared, Exclusive };
// One non-blocking attempt.
bool tryLock(int fd, off_t byte, LockKind kind);
// Waits for the lock (used only for the short internal table lock).
bool waitLock(int fd, off_t byte, LockKind kind);
void unlock(int fd, off_t byte);
// True when another open file description holds a lock on the byte.
bool othersHoldLock(int fd, off_t byte);
// Tries attempts times with a short sleep between tries.
bool lockWithAttempts(int fd, off_t byte, LockKind kind, int attempts);

// The path of an existing file whose name matches path's file name without
// regard to letter case (the exact name first); empty when none.
std::string resolvePath(const std::string& path);
// path with its extension replaced by ext (".FPT"), the case of the new
// extension following the case of the old one.
std::string siblingPath(const std::string& path, const std::string& upperExt);

// Big-endian and little-endian integer helpers.
uint32_t getLe32(const unsigned char* p);
uint16_t getLe16(const unsigned char* p);
void putLe32(unsigned char* p, uint32_t v);
void putLe16(unsigned char* p, uint16_t v);
uint32_t getBe32(const unsigned char* p);
void putBe32(unsigned char* p, uint32_t v);
uint64_t getLe64(const unsigned char* p);
void putLe64(unsigned char* p, uint64_t v);

}  // namespace qp::platform::qelsrvdb
