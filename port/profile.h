// Profile (INI) files as the library uses them: read a value, a key list or a section
// list, write or delete a value, delete a section, flush. Every profile call of the
// library goes through here. Reads see the file as the last completed write left it;
// each write is a read-modify-write under an exclusive lock between processes and
// threads, and replaces the file atomically. A write that would change nothing (on a
// cached copy that is provably current) succeeds without the lock or the file.
//
// `file` names the INI file: null for WIN.INI in the Windows directory, a name without
// any '/' or '\\' for that file in the Windows directory, else a path used as given;
// where the system is not Windows, a Windows path from a root (C:\..., \\server\...)
// names the file of its last component in the Windows directory. A write never makes
// the directories of a relative path (it fails when they are missing, as on Windows);
// those of an absolute path and of the Windows directory are made.
// Section and key names match without regard to ASCII case, blanks around them ignored.
#ifndef CSLIB_PORT_PROFILE_H
#define CSLIB_PORT_PROFILE_H

// Supplied by port/common/ (the operations, the Windows-shaped calls and ProfilePath) over
// each home's file work, port/profile_files.h: the cache, the locks and the atomic
// replacement (POSIX: port/posix/profile.cpp). ProfileCallScope and the lock wait are
// the home's own.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cslib::port {

namespace ini {
class Document;
}

// One operation over several files (a store's database and its section map): while a
// scope lives on a thread, the first file the thread reads asks the kernel once whether
// anything changed in any watched directory, and every later read in the scope uses
// that answer, as if the whole operation ran at that instant. Writes are unaffected
// (they check the file under its lock). Scopes nest; the outermost one counts.
class ProfileCallScope {
 public:
  ProfileCallScope() noexcept;
  ~ProfileCallScope();
  ProfileCallScope(const ProfileCallScope&) = delete;
  ProfileCallScope& operator=(const ProfileCallScope&) = delete;
};

// One file as it is at construction, checked once, for several look-ups in a row.
class ProfileView {
 public:
  explicit ProfileView(const char* file) noexcept;
  // False when the file could not be read (it is not a regular file, an I/O error, no
  // memory): the view then reads like a missing file, which it is not.
  bool ok() const noexcept { return ok_; }
  // Whether the view could not be made for want of memory (only when !ok()).
  bool no_memory() const noexcept { return no_memory_; }
  // As ProfileReadValue, on the content the view holds.
  std::size_t ReadValue(std::string_view section, std::string_view key, const char* default_value,
                        char* buffer, std::size_t size) const noexcept;
  // The whole value ReadValue would give with room enough, valid while the view lives;
  // empty when the file, section or key is missing.
  std::string_view Value(std::string_view section, std::string_view key) const noexcept;
  // The key names of section and the named sections, in file order, whole, valid while
  // the view lives; empty when the file or section is missing. May throw bad_alloc.
  std::vector<std::string_view> KeyNames(std::string_view section) const;
  std::vector<std::string_view> SectionNames() const;
  // The lines of section as ini::SectionLines gives them. May throw bad_alloc.
  std::vector<std::string> SectionLines(std::string_view section) const;

 private:
  std::shared_ptr<const ini::Document> doc_;
  bool ok_ = false;
  bool no_memory_ = false;
};

// The path `file` stands for. May throw bad_alloc.
std::string ProfilePath(const char* file);

// The name `file` has in the Windows directory (see above), or null when it is a path
// used as given. Points into file (or a constant for null).
const char* ProfileNameInWindowsDirectory(const char* file);

// The value of key in section, or the default (null: empty; trailing spaces dropped,
// then one pair of quotes around it) when the file, section or key is missing. Copies
// at most size - 1 characters and a terminator; returns the number of characters
// copied (size 0: nothing, 0).
std::size_t ProfileReadValue(const char* file, std::string_view section, std::string_view key,
                             const char* default_value, char* buffer, std::size_t size) noexcept;

// The key names of section, each ended by a zero byte, the list by one more; a list that
// does not fit is cut as Windows cuts it (size - 2 returned). A missing or empty section
// gives the default, as ProfileReadValue does.
std::size_t ProfileReadKeys(const char* file, std::string_view section, const char* default_value,
                            char* buffer, std::size_t size) noexcept;

// The section names of the file, as a list like ProfileReadKeys gives.
std::size_t ProfileReadSections(const char* file, char* buffer, std::size_t size) noexcept;

// Writes key=value into section, creating the file and its directory if need be. False,
// nothing written, when a name or the value would damage the file (see
// IsProfileEntryWritable) or the file cannot be written.
bool ProfileWriteValue(const char* file, std::string_view section, std::string_view key,
                       std::string_view value) noexcept;

// As ProfileWriteValue, but a key that already holds a non-empty value keeps it (true):
// of two processes adding the same key at once, the first one wins.
bool ProfileAddValue(const char* file, std::string_view section, std::string_view key,
                     std::string_view value) noexcept;

// As ProfileAddValue; *held gets what a read of the key gives once the call is done:
// the value written, or the non-empty value a first writer had stored.
bool ProfileAddValue(const char* file, std::string_view section, std::string_view key,
                     std::string_view value, std::string* held) noexcept;

// What ProfileMoveSection did.
enum class SectionMove { kMoved, kNothing, kRefused, kFailed };

// Carries every non-empty entry of source into target (duplicates included, each value
// exactly as written) and removes the source section, in one write under the file's
// lock, so an entry another writer stores into the source meanwhile is carried or
// stays for a later call, never lost. *keys gets the keys carried, in file order.
// kNothing when the file or the source is missing, holds no non-empty entry, or names
// the target's section; kRefused, nothing written, when the target or a key cannot be
// written; kFailed when the file cannot be read or written.
SectionMove ProfileMoveSection(const char* file, std::string_view source, std::string_view target,
                               std::vector<std::string>* keys) noexcept;

// In one write: adds each key to section as ProfileAddValue would, all with value, and
// removes the section `drop`. An empty section adds nothing, an empty drop removes
// nothing; a missing file is created only to add.
bool ProfileAddKeys(const char* file, std::string_view section,
                    const std::vector<std::string>& keys, std::string_view value,
                    std::string_view drop) noexcept;

// Removes one key line, or a section with all its lines. Removing what is not there
// succeeds and writes nothing; a missing file is not created.
bool ProfileDeleteKey(const char* file, std::string_view section, std::string_view key) noexcept;
bool ProfileDeleteSection(const char* file, std::string_view section) noexcept;

// How long a writer waits for a lock another holder keeps (default 10 s) before its
// write fails, changing nothing; 0 restores the default. For tests.
void SetProfileLockWaitForTesting(int milliseconds);

// Whether a write waits, once its file is in place, until the replacement is on the disk
// (the default: a write reported done survives a power loss). Off, a write is atomic
// and survives a crash of the process but not a power loss, as writes were before the
// folder was synced. For benchmarks that measure what durability costs.
void SetProfileDurableForTesting(bool durable);

// Drops the process's cached copy of the file. Nothing is written: every call already
// sees the file's current content, so this only gives back memory.
void ProfileFlush(const char* file) noexcept;

// Whether ProfileWriteValue would accept these names and value: no line break in any,
// a section name not empty and without ']', a key not empty, without '=', not starting
// with '[' or ';'.
bool IsProfileEntryWritable(std::string_view section, std::string_view key, std::string_view value) noexcept;

// The Windows profile calls' shape over the functions above, for callers that pass
// their nulls through: GetPrivateProfileString (null section: the section list, null
// key: the key list) and WritePrivateProfileString (null key: delete the section,
// null value: delete the key, all null: flush). `file` as above.
std::size_t ProfileGetString(const char* section, const char* key, const char* default_value,
                             char* buffer, std::size_t size, const char* file) noexcept;
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const char* file) noexcept;

}  // namespace cslib::port

#endif  // CSLIB_PORT_PROFILE_H
