// Files of the store that must survive a crash once a client was told they
// are stored: the data is written, the file synchronised to disk, and its
// folder synchronised so that the name itself is durable too.
//
// Copies of store files go the same way: a message file or an attachment
// file is copied for a new incoming record before the record is written, so
// a record never names a file that a crash could still take away.  The copy
// goes to a hidden temporary name beside the target, is synchronised,
// renamed over the target and the folder synchronised; a crash leaves
// either no target or the whole copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qp {

// Creates (or replaces) path with data and makes both durable.  Raises
// Exception with the system's error text when any step fails, and then
// removes the file.
void WriteFileDurably(const std::filesystem::path& path, std::string_view data);

// Writes data into the open descriptor from its start, cuts the file to
// that length and synchronises it.  Raises Exception on failure.
void RewriteDescriptorDurably(int fd, std::string_view data, const std::filesystem::path& name);

// Synchronises a folder's entries to disk.  Raises Exception on failure.
void SyncDirectory(const std::filesystem::path& folder);

// Copies from to to (replacing to).  Returns false, and changes nothing,
// when from does not exist; raises EStoreError when the copy cannot be
// made.  Copying a file onto itself does nothing and returns true.
bool CopyFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// CopyFileDurably without the synchronisation, for copies that are made
// durable together afterwards (SyncFileSystem) before anything names them.
bool CopyFileUnsynced(const std::filesystem::path& from, const std::filesystem::path& to);

// The bytes of from when it exists and holds at most maxBytes; nullopt
// otherwise.  Raises EStoreError when it cannot be read.
std::optional<std::string> ReadFileUpTo(const std::filesystem::path& from, std::size_t maxBytes);

// Creates (or replaces) to with data, without synchronising it, for files
// that are made durable another way (a commit journal entry holding the
// same bytes).  Raises EStoreError, and leaves no part of the file.
void WriteFileUnsynced(const std::filesystem::path& to, std::string_view data);

// Replaces path with data only once the new content is whole and durable:
// it is written beside the file under a working name, synchronised,
// renamed over it and the folder synchronised.  A failure (a full disk)
// leaves the old file as it was and removes the working file; raises
// EStoreError.
void ReplaceFileDurably(const std::filesystem::path& path, std::string_view data);

// Makes everything written to the file system holding folder durable, file
// data and folder entries alike.  Raises Exception on failure.
void SyncFileSystem(const std::filesystem::path& folder);

}  // namespace qp
