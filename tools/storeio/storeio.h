// The store's export and import formats (INI text and JSON) and the reads and writes
// behind them: what csctl's store export and import do, apart from the command line, so
// that the import parser can be fuzzed with the same code. Names and values are checked
// against the store's own limits before anything is written.
#ifndef CSLIB_TOOLS_STOREIO_H
#define CSLIB_TOOLS_STOREIO_H

#include <cslib.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace csctl::storeio {

using Json = nlohmann::ordered_json;

// A fault in a file being imported. line() is its line in INI text; 0 for JSON, whose
// message names the section and key instead (or the parser's line and column).
class ImportError : public std::runtime_error {
 public:
  ImportError(std::size_t line, const std::string& what) : std::runtime_error(what), line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// A store call that failed, with the library's result code (none when hasCode is false).
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& what, long code, bool hasCode = true)
      : std::runtime_error(what), code_(code), hasCode_(hasCode) {}
  long code() const { return code_; }
  bool hasCode() const { return hasCode_; }

 private:
  long code_;
  bool hasCode_;
};

bool IsUtf8(std::string_view text);

// Lower-case hex of the bytes, two digits each.
std::string Hex(std::string_view bytes);

// A value read through a store is not the one the database's text held: the file
// changed while it was read, and what was read is no one state of it.
class DatabaseChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which database a store opens, as CrossInstanceStore's constructor takes it.
struct Database {
  CISType type = CISTypeMachine;
  std::string fileName;
};

// RetrieveStr takes a 16-bit buffer size: 65534 characters is the most one read gives.
constexpr std::size_t kLargestRead = 0xFFFF;

// A string value, whole when RetrieveStr can give it whole; *cut tells a longer value,
// delivered cut to 65534 characters. *result is the store's result (empty text unless
// CISOk).
std::string ReadString(CrossInstanceStore& store, const std::string& key, CISErr* result,
                       bool* cut);

// One entry of an export: names as the file spells them, the value as a store reads it.
struct ExportEntry {
  std::string key;
  std::string value;
};
struct ExportSection {
  std::string name;
  std::vector<ExportEntry> entries;
};

// Every entry of the database whose text is `text`: each section and key the profile
// functions reach (the first of like-named ones), in file order, or only the sections
// `only` names, in that order (a name given twice counts once). Each value is read
// through a store on `db`, which records the key in the section map. An entry the store
// reads as missing because its value is empty, and one it cannot address (a section
// over 193 or a key over 256 characters, a name holding a zero byte), carries its value
// as the file holds it. Throws StoreError for a section of `only` that is not there, a
// failed read and a value longer than one read takes, and DatabaseChanged when a store
// reads a value other than the one `text` holds.
std::vector<ExportSection> ReadForExport(const std::string& text, const Database& db,
                                         const std::vector<std::string>& only);

// The export as INI text: "[Section]", "key=value" lines in the form that reads back as
// the value, a blank line after each section.
std::string FormatIni(const std::vector<ExportSection>& sections);
// The export's "sections" object. A name is a member name when it is UTF-8 without a
// zero byte, else "\u0000hex:" and its bytes in hex (no name holds a zero byte, so no
// plain name reads so); a value that is not UTF-8 is {"hex": "<its bytes>"}.
Json FormatJson(const std::vector<ExportSection>& sections);

// One entry an import stores: the text as StoreStr takes it (quotes included), where it
// came from (a line of INI text, or a JSON member) for messages.
struct ImportEntry {
  std::string section;
  std::string key;
  std::string stored;
  std::size_t line = 0;
  std::string where;
};

// Parses a file to import: JSON when its first character other than blanks and a UTF-8
// byte-order mark is '{', else INI text. Every name and value is checked as the store
// checks it (lengths, characters, a name given twice in any ASCII case), so a file that
// parses can be stored whole barring a failed write. Throws ImportError.
std::vector<ImportEntry> ParseImport(const std::string& text);

// How a value is written so that the profile functions read it back unchanged.
std::string StoredForm(const std::string& value);
// The value the profile functions read from a stored text.
std::string ReadForm(std::string_view stored);

// Stores one entry with StoreStr through a store on `db`; the store's result.
CISErr StoreEntry(const Database& db, const ImportEntry& entry);

}  // namespace csctl::storeio

#endif  // CSLIB_TOOLS_STOREIO_H
