// Registration files (.reg) as csctl reads and writes them: the parser that turns a file
// into the changes it asks of the registry store, the writer of its key and value lines,
// the limits both share with the store (whatever one side accepts, the other takes back),
// and the changes applied to the store. Used by csctl and by the parser's fuzz target.
#ifndef CSLIB_TOOLS_REGFILE_REG_FILE_H
#define CSLIB_TOOLS_REGFILE_REG_FILE_H

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace csctl::regfile {

inline constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kHeader4 = "REGEDIT4";

// Value types, as Windows numbers them.
inline constexpr unsigned long kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4, kMultiSz = 7;

// What the registry store takes: a key level of 255 bytes, a key list of 255 levels
// below the root, a value name of 16,383 bytes; a typed value of 65,535 bytes (the typed
// calls carry a 16-bit size) and a string of 65,535 characters (the most the string read
// returns).
inline constexpr std::size_t kMaxKeyLevel = 255;
inline constexpr std::size_t kMaxKeyLevels = 255;
inline constexpr std::size_t kMaxValueName = 16383;
inline constexpr std::size_t kMaxValueBytes = 65535;
inline constexpr std::size_t kMaxStringChars = 65535;

// The store's name of a root ("HKEY_LOCAL_MACHINE") given by its full or short name
// (HKLM, HKCU, HKU, HKCR) in any case; null for anything else.
const char* RootName(std::string_view name);

// Why a value of this type and size (a REG_SZ's in characters without terminator, any
// other's in bytes) is more than the store takes back, or "".
std::string ValueSizeFault(unsigned long type, std::size_t size);
// Why the store would refuse a value of this type holding `data` (a REG_SZ as its text
// without terminator, any other type as its bytes), or "" when it takes it.
std::string ValueFault(unsigned long type, std::string_view data);
// Why the store would refuse this value name, or "".
std::string ValueNameFault(std::string_view name);

// One change a registration file asks for.
struct RegChange {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind = kCreateKey;
  std::string key;                  // ROOT\path as the file gives it
  std::string root;                 // the store's root name
  std::vector<std::string> levels;  // the key's levels below the root
  std::string name;                 // value name ("" for the default value)
  unsigned long type = 0;
  std::string data;  // the value as stored: a string without terminator, or bytes
  std::size_t line = 0;
};

// A file the parser refuses: the line (of the file, from 1) and what is wrong there.
class RegFileFault : public std::runtime_error {
 public:
  RegFileFault(std::size_t line, const std::string& what) : std::runtime_error(what), line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// The changes a file's bytes ask for, in file order, each checked against what the store
// takes: a file the store could not take whole is refused before anything is written.
// Throws RegFileFault, or std::bad_alloc.
std::vector<RegChange> ParseRegFile(std::string_view raw);

// The writer. `unicode` chooses version 5.00 (texts as UTF-16 when the file is encoded;
// 8-bit text that is not UTF-8 is taken as Latin-1) over REGEDIT4 (the stored bytes).
// The header line and the blank line after it.
std::string FileHeader(bool unicode);
// "[ROOT\path]" and its line end. A key name holding a line break, which the plain form
// cannot carry, is written in quotes with the escapes of a value name.
std::string KeyLine(std::string_view key, bool unicode);
// "name"=... for one value, without line end (@ for the default value).
std::string ValueLine(std::string_view name, unsigned long type, std::string_view data,
                      bool unicode);
// Why a key level, or a value (its name, type and stored bytes, a string with its
// terminator), written in this format would not read back within the store's limits, or
// would not be read back at all (a type the store does not keep, a REG_DWORD not of 4
// bytes, a NUL inside a string), or "". Version 5.00 may lengthen 8-bit text that is not
// UTF-8 (read as Latin-1).
std::string WrittenLevelFault(std::string_view level, bool unicode);
std::string WrittenValueFault(std::string_view name, unsigned long type, std::string_view data,
                              bool unicode);
// The file's bytes for its text: UTF-16 with a byte order mark in version 5.00.
std::string FileBytes(std::string_view text, bool unicode);

// The registry store as an import sees it (through CISReg): whether a change's key is
// there, and the change applied, creating the key's missing levels (a set value or a new
// key) or deleting every key below it (a deleted key). A failure gives its CISRegErr or
// CISStrErr code; the changes before stay made, and this one may be partly made.
bool KeyThere(const RegChange& change);
long ApplyRegChange(const RegChange& change);

// Whether a change's key would be there once the changes before it are made, without
// making them: a dry run decides as the import itself does, which asks the store after
// each change. Keys compare as the store compares them (ASCII letters in either case).
class PlannedKeys {
 public:
  // From the changes noted before; the store is asked when none of them decides.
  bool There(const RegChange& change) const;
  // Notes a change as made.
  void Note(const RegChange& change);

 private:
  // A key the changes named: the last change (numbered from 1) that made it, or a key
  // below it, there, and the last that deleted it with everything below it. Kept as a
  // tree, so that deep keys cost their levels once rather than every path to them.
  struct Node {
    std::map<std::string, std::size_t> children;  // upper-case level, node index
    std::size_t made = 0, deleted = 0;
  };
  std::vector<Node> nodes_;
  std::size_t count_ = 0;
};

}  // namespace csctl::regfile

#endif  // CSLIB_TOOLS_REGFILE_REG_FILE_H
