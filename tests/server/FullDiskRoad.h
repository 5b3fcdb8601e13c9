// What the full-disk tests of the server's roads share: a message with an
// attachment, the end of a server once it is idle (with what it said on
// its standard error) and the files of the store that no record names.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "store/StoreFiles.h"
#include "store/StoreLayout.h"
#include "tests/server/MailServerFixture.h"
#include "tests/support/FullDiskSteps.h"

namespace qp::test {

// What a server armed with QUILLPOST_FULL_DISK_AT writes once its disk fills.
inline constexpr const char* kFullDiskNote = "QUILLPOST_FULL_DISK_AT: the disk is full";

// A message from from to alice with the text "see attached" and the five
// bytes 0..4 (kAttachedBytes) as "data.bin".
inline std::string MessageWithAttachment(const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nTo: alice@example.com\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n"
         "AAECAwQ=\r\n--b1--\r\n";
}
inline const std::string kAttachedBytes("\x00\x01\x02\x03\x04", 5);

// Waits until the server lets go of its table (it then holds nothing more
// to write) and ends it; what it wrote on its standard error.
inline std::string EndWhenIdle(MailServer& server) {
  EXPECT_TRUE(eventually([&] { return !server.running() || !server.holdsOpen("MESSAGES.DBF"); }));
  const std::string output = server.output();
  server.kill();
  return output;
}

// The files of the spool and attachment folders that no record names.
inline std::vector<std::string> FilesOfNoRecord(const std::filesystem::path& data, const std::vector<Record>& records) {
  std::set<std::string> ids;
  for (const Record& r : records) ids.insert(r.at("ID"));
  std::vector<std::string> found;
  const std::string dataPath = data.string() + "/";
  for (const std::filesystem::path& folder : {SpoolDirectory(dataPath), AttachDirectory(dataPath)}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      const std::string prefix = name.substr(0, name.find('.'));
      const bool named = !prefix.empty() && prefix.find_first_not_of("0123456789") == std::string::npos &&
                         ids.count(std::to_string(std::stol(prefix)));
      if (!named) found.push_back(entry.path().lexically_relative(data).string());
    }
  }
  return found;
}

}  // namespace qp::test
