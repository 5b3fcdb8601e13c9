// The date text of the store's DTRECSTR and DTCMPSTR fields: English day
// and month abbreviations whatever the locale, a two-digit day, 24-hour
// time and the local offset from UTC, "Sat, 05 Dec 2026 09:04:03 +0100"
// ("ddd, dd mmm yyyy hh:mm:ss " and the offset, which is empty within an
// hour of UTC, so the text then ends in the blank).
#pragma once

#include <ctime>
#include <string>

namespace qp {

// The text for a broken-down local time and an offset text.
std::string StoreDateText(const std::tm& local, const std::string& zone);

// The text for the current local time and this machine's offset.
std::string StoreDateTextNow();

// The moment a text of that form names, into when; false for a text that
// does not have the form.  A text without an offset is taken as UTC (its
// writer was within an hour of it).
bool StoreDateTime(const std::string& text, std::time_t& when);

}  // namespace qp
