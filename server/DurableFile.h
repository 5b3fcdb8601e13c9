// Files of the store that must survive a crash once a client was told they
// are stored: the data is written, the file synchronised to disk, and its
// folder synchronised so that the name itself is durable too.
#pragma once

#include <filesystem>
#include <string_view>

namespace qp {

// Creates (or replaces) path with data and makes both durable.  Raises
// Exception with the system's error text when any step fails.
void WriteFileDurably(const std::filesystem::path& path, std::string_view data);

// Writes data into the open descriptor from its start, cuts the file to
// that length and synchronises it.  Raises Exception on failure.
void RewriteDescriptorDurably(int fd, std::string_view data, const std::filesystem::path& name);

// Synchronises a folder's entries to disk.  Raises Exception on failure.
void SyncDirectory(const std::filesystem::path& folder);

}  // namespace qp
