// The calls through which the store's durable writes reach the disk
// (write, pwrite, pwritev, fsync, fdatasync, syncfs, rename, link and
// ftruncate, each as the system call of that name), and the switch that
// lets a test make the disk "full" at a chosen one of them.
//
// QUILLPOST_FULL_DISK_AT="n" (read once, at the first call) fills the disk
// at the n-th of these calls in the process (counted from 1): that call
// fails with ENOSPC whatever it is, and from then on every call fails so
// that needs room, as on a disk that has filled up: a write that reaches
// past its file's end or an ftruncate that grows a file (beyond the room
// that files cut since have given back), a rename or a link (a new name).
// Writes over a file's own bytes and syncs go on working.  The process
// notes on its standard error that the disk is full.  Room comes back
// only with a process started without the variable, or by DisarmFullDisk.
// Unarmed, a call costs one comparison more than the system call.
//
// The log writer does not go through these calls: a log line that cannot
// be written is dropped and counts for nothing.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <string_view>

namespace qp::platform {

ssize_t DiskWrite(int fd, const void* data, size_t size);
ssize_t DiskPwrite(int fd, const void* data, size_t size, off_t offset);
ssize_t DiskPwritev(int fd, const iovec* parts, int count, off_t offset);
int DiskFsync(int fd);
int DiskFdatasync(int fd);
int DiskSyncfs(int fd);
int DiskRename(const char* from, const char* to);
int DiskLink(const char* from, const char* to);
int DiskFtruncate(int fd, off_t size);
// Writes all of data through DiskWrite; 0, or the errno of the failure.
int DiskWriteAll(int fd, std::string_view data);

// Tests in the process: counts the calls afresh from now on and fills the
// disk at the n-th (n counted from 1); 0 only counts them.
void ArmFullDisk(long n);
// Stops counting and failing: room is back.
void DisarmFullDisk();
// The calls counted since ArmFullDisk (or since the start, when armed by
// the variable).
long FullDiskCalls();

}  // namespace qp::platform
