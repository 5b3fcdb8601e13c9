// File names and header texts of the fax engine: the default names of
// received fax files (by date or by a counter), the folder and extension
// helpers, the header line's "$" tags, and finding a page header in a fax
// file that is being written.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "comm/fax/FaxRecords.h"

namespace qp::comm {

// "MMDDnnnn.ext" and "FAXnnnn.ext": the first free name with the counter
// from 1 in the destination folder; "NONAME.QKF" once 9,999 are taken.
std::string NextFaxNameByDate(const AbstractFaxData& fax);
std::string NextFaxNameByCount(const AbstractFaxData& fax);
// Appends "/" unless the text is empty or ends in ":" or "/".
std::string AddBackslash(const std::string& path);
// Appends "." + extension when the name's last part has no extension.
std::string DefaultExtension(const std::string& name, const std::string& extension);

// The values of the header tags.
struct HeaderTagValues {
  std::string Date, Time, StationId, Title, Recipient, Sender;
  std::int32_t TotalPages = 0;
  std::string Page;
};
// Replaces each "$" and the letter after it by the letter's value, in one
// pass from the left (a value that holds "$" is not expanded again):
// D date, T time, I station id, S title, R recipient, F sender, N total
// pages, P page; any other letter gives nothing.
std::string ExpandHeaderTags(const std::string& text, const HeaderTagValues& values);
// The tag values of the session at this moment.
HeaderTagValues SessionTagValues(const AbstractFaxData& fax);

// Positions file at the header of page (1 to the page count of the main
// header); -100 for another page, minus the I/O code for a failed read.
int SeekPageHeader(std::fstream& file, std::int32_t page);

}  // namespace qp::comm
