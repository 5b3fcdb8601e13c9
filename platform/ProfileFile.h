// Profile (INI) files, read and written the way the Windows profile
// functions do it: "[Section]" headers followed by "Key=Value" lines.
//
// Section and key names are matched without regard to letter case and keep
// the spelling they were first written with; the first of two sections (or
// keys) of one name wins.  Names and values are read with surrounding blanks
// removed, and a value enclosed in a pair of matching quotes loses them.
// Comment lines (";"), blank lines and lines before the first section are
// kept as they are when the file is rewritten.
//
// Every change re-reads the file under an exclusive lock on its folder and
// replaces it as a whole through WriteFileAtomically, so a reader sees the
// old file or the new one and two writers lose nothing.
//
// A file name without a folder names a file in the Windows directory under
// the machine root; a relative name with a folder is taken from there too.
// The last name of the path matches an existing file without regard to
// letter case, so "QKMODEM.INI" and "qkmodem.ini" are one file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::platform {

// The file a profile file name stands for: resolve it once and hand the
// result to every later call, so that the file checked is the file opened.
std::filesystem::path resolveProfilePath(const std::string& fileName);

// The parsed text of one profile file.
class ProfileFile {
 public:
  static ProfileFile parse(std::string_view text);
  // The file at path; an empty profile when it does not exist.
  static ProfileFile load(const std::filesystem::path& path);

  // The value of key in section; nullopt when either is missing.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  bool hasSection(std::string_view section) const;
  std::vector<std::string> sectionNames() const;
  // The key names of section in file order; empty when it is missing.
  std::vector<std::string> keyNames(std::string_view section) const;

  // Sets key in section, adding the section at the end and the key at the
  // end of its section when they are new.
  void setValue(std::string_view section, std::string_view key, std::string_view value);
  void removeKey(std::string_view section, std::string_view key);
  void removeSection(std::string_view section);

  std::string text() const;

 private:
  struct Line {
    std::string text;  // the line as it stands in the file
    std::string key;   // the trimmed key of an entry line, else empty
    bool entry = false;
  };
  struct Section {
    std::string name;  // empty for the lines before the first header
    bool header = false;
    std::vector<Line> lines;
  };

  Section* findSection(std::string_view name);
  const Section* findSection(std::string_view name) const;
  static const Line* findLine(const Section& section, std::string_view key);

  std::vector<Section> sections_;
  std::string newline_ = "\n";
};

// GetPrivateProfileStringA: with a key, its value (or the default, whose
// trailing blanks are removed) cut to size - 1 characters; with no key, the
// key names of the section, and with no section the section names, each
// followed by a zero and the list by a second zero, cut to fit.  Returns the
// number of characters stored, not counting the final zero.
unsigned GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                                  char* buffer, unsigned size, const char* fileName);

// GetPrivateProfileIntA: the value read as an optional sign and the decimal
// digits that lead it (0 when none lead it), modulo 2^32; the default when
// the key is missing or empty.
unsigned GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                               const char* fileName);

// WritePrivateProfileStringA: sets a key (creating its section and the
// file), deletes the key when value is null, deletes the whole section when
// key is null.  False, with errno set, when a name or value could not be
// stored as one line or the file could not be written.
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName);

// The same reads for callers that hold std::strings.
std::string readProfileString(const std::string& section, const std::string& key,
                              const std::string& defaultValue, const std::string& fileName);
std::vector<std::string> readProfileKeyNames(const std::string& section,
                                             const std::string& fileName);

}  // namespace qp::platform
