// The history files of the fax components and the fax printer: the date
// and time stamp their lines carry (the system's short date and long time
// formats) and appending an entry to such a file.  A relative file name
// lies in the Windows directory of the machine root.
#pragma once

#include <filesystem>
#include <string>

namespace qp::comm {

// Today in the system's short date format.
std::string ShortDateText();
// The time of day in the long time format, "hh:mm:ss".
std::string LongTimeText();
// The two joined by a blank, as the history lines write "dt".
std::string DateTimeText();

// Where a history file of that name lies.
std::filesystem::path HistoryFilePath(const std::string& name);

// Appends text (the caller's lines with their CR LF ends) to the history
// file, creating it when absent.  A file that cannot be opened or written
// abandons the entry; the cause goes to the FAX log and false comes back.
bool AppendToHistory(const std::string& name, const std::string& text);

}  // namespace qp::comm
