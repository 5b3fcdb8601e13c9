// Layout details of the table files shared by the engine's storage files:
// header offsets, memo block pointers, names of the files a pack writes,
// and small helpers of names and dates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qelsrvdb/Expression.h"

namespace qp::platform::qelsrvdb {

constexpr size_t kDbfHeaderSize = 32;
constexpr size_t kStampOffset = 16;  // reserved bytes of the table header
constexpr uint32_t kMemoHeaderSize = 512;
constexpr uint32_t kMemoBlockSize = 64;
constexpr unsigned char kEofMark = 0x1A;

// A new table generation stamp (never 0).
uint64_t newStamp();
// The files of a pack: the new table and memo files, and the marker that
// makes their switch complete at the next open.
std::string packMarkerPath(const std::string& path);
std::string tempPath(const std::string& path);
bool fileExists(const std::string& path);
void syncDirOf(const std::string& path);
// Today's date in the three header bytes (year - 1900, month, day).
void putDate(unsigned char* p);
bool isMemoType(char type);
bool hasMemoFields(const std::vector<FieldDesc>& fields);
// The memo block number held in a memo field: ten ASCII digits, or a
// four-byte binary number in the Visual FoxPro layout.
uint32_t memoBlockOf(std::string_view field);
void setMemoBlock(std::string& rec, const FieldDesc& f, uint32_t block);
// A field or tag name: a letter, then letters, digits or '_'.
bool validName(const char* name, size_t max);
// Completes (marker present) or discards (marker absent) a switch of files
// that a pack left behind.  Called with nobody else using the table.
void recoverPack(const std::string& path, const std::string& memoPath);

}  // namespace qp::platform::qelsrvdb
