// Test fixtures shared by the test programs: environment switches, scratch Windows
// directories, pages of chosen protection and unique names for named objects.
#ifndef CSLIB_TESTS_SUPPORT_TESTENV_H
#define CSLIB_TESTS_SUPPORT_TESTENV_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cstest {

// Sets (or, with nullptr, unsets) an environment variable for the scope and puts
// the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // name in the directory, joined with the system's separator as the library joins.
  std::string File(const std::string& name) const { return path_ + kSeparator + name; }
#ifdef _WIN32
  static constexpr char kSeparator = '\\';
#else
  static constexpr char kSeparator = '/';
#endif

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);  // empty when missing
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// UTF-16LE bytes with the byte-order mark, as the wide profile functions keep a file.
std::string WideFile(std::u16string_view units);
// Text written with LF line ends as the library writes it into a file it makes: with
// CR LF on Windows.
std::string NewFileText(std::string text);

// Where the library stands on the system's registry (Windows), a registry of the test's
// own: the four roots are keys of a scratch key while it lives, in this process and in
// the children it starts, and the scratch key is removed at the end. Nothing elsewhere.
class RegistrySandbox {
 public:
  RegistrySandbox();
  ~RegistrySandbox();
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

 private:
  std::string key_;
  std::optional<ScopedEnv> named_;
};

// In a started child: takes the sandbox its parent had, if any.
void ApplyRegistrySandbox();

// Each test runs with its own empty Windows directory (and registry), the OS family
// "unknown" (on Windows too, where an unset family is the system's own) and no spooler
// set.
class WinDirTest : public ::testing::Test {
 protected:
  WinDirTest();
  std::string WinFile(const std::string& name) const { return dir_.File(name); }
  const std::string& WinDir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv windir_;
  ScopedEnv family_;
  ScopedEnv spooler_;
  RegistrySandbox registry_;
};

#ifdef _WIN32
// The protections MappedPages takes, as POSIX numbers them.
#ifndef PROT_NONE
#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#endif
#endif

// Whole pages mapped with the given protection (PROT_* flags), unmapped at the end.
class MappedPages {
 public:
  MappedPages(std::size_t pages, int protection);
  ~MappedPages();
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;
  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  static std::size_t PageSize();

 private:
  char* data_;
  std::size_t size_;
};

// Sets the protection (PROT_* flags) of the whole pages [p, p + size), as mprotect
// does on POSIX; 0 on success, -1 on failure.
int ProtectPages(void* p, std::size_t size, int protection);

// The exclusive lock a writer of a settings file holds on its lock file, taken without
// waiting (the file is made when missing): a writer elsewhere, stuck. locked() tells
// whether it was taken.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool locked() const { return locked_; }
  void Release();

 private:
  std::intptr_t file_;  // a descriptor, or a handle on Windows; -1 when none
  bool locked_ = false;
};

// Ends the test program with SIGALRM when the scope outlasts `seconds`, so a hang is a
// failure while no assertion depends on how long anything took.
class ProgramWatchdog {
 public:
  explicit ProgramWatchdog(unsigned seconds);
  ~ProgramWatchdog();
  ProgramWatchdog(const ProgramWatchdog&) = delete;
  ProgramWatchdog& operator=(const ProgramWatchdog&) = delete;
};

// The rounds a race test runs: CSLIB_RACE_ROUNDS when set to a positive number (for
// long runs by hand), else `fallback`.
int RaceRounds(int fallback);

// A name no other test process uses at the same time: prefix, process id, counter.
std::string UniqueName(const std::string& prefix);

// The files of the named-object directory whose names hold text. On Windows, which
// lists no named objects, the live objects called text or text behind one of the
// library's prefixes ("SHRMUT_", "SHRMEM_").
std::vector<std::string> SharedObjectFiles(const std::string& text);

}  // namespace cstest

#endif  // CSLIB_TESTS_SUPPORT_TESTENV_H
