// Test fixtures: environment, scratch directories, mapped pages, unique names; on
// POSIX and on Windows.
#include "support/testenv.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "port/named.h"

namespace cstest {

namespace {

#ifdef _WIN32
// The C run time's environment, which getenv reads; an empty value removes the name.
void SetEnv(const char* name, const char* value) {
  // A null value becomes the empty value, which removes the name, so on Windows ScopedEnv(name,
  // "") unsets the variable instead of setting it empty.
  _putenv_s(name, value ? value : "");
}
#else
void SetEnv(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}
#endif

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before SetEnv runs because setting the variable may overwrite the
  // string getenv returned; when the name was unset, old_ stays empty and the destructor unsets it
  // again.
  if (const char* old = std::getenv(name)) old_ = old;
  SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Restores in reverse order of construction, so nested ScopedEnvs on one name end with the value
  // from before the outermost one.
  SetEnv(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

TempDir::TempDir() {
#ifdef _WIN32
  char base[MAX_PATH + 1];
  // GetTempPathA returns the length without the terminator, or the size it needs when the buffer
  // is too small, so n > MAX_PATH means the path did not fit.
  const DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPath failed");
  // Shared by every TempDir in the process; a name left by an earlier process with the same id
  // fails CreateDirectoryA, and the next counter value is tried, up to 1000 times: pid 4120 gives
  // "cslib-test-4120-0", then "-1".
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = std::string(base) + "cslib-test-" + std::to_string(ProcessId()) + "-" +
                            std::to_string(counter++);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("CreateDirectory failed");
#else
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the trailing XXXXXX in place, so the pattern
  // becomes the path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/cslib-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  // Errors are dropped so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string WideFile(std::u16string_view units) {
  // The byte-order mark FF FE is followed by each unit low byte first, so u'\x263A' becomes 3A 26.
  std::string bytes = "\xFF\xFE";
  for (const char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

std::string NewFileText(std::string text) {
#ifdef _WIN32
  // After '\r' is inserted at the found index the '\n' sits one further on, so at += 2 steps past
  // it: "a\nb" finds at = 1, becomes "a\r\nb", and resumes at 3.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
    text.insert(at, 1, '\r');
#endif
  return text;
}

// dir_ is declared before the ScopedEnv members, so it is built first and dir_.path() is already
// valid here.
WinDirTest::WinDirTest()
    : windir_("CSLIB_WINDIR", dir_.path().c_str()),
      family_("CSLIB_OS_FAMILY", "unknown"),
      spooler_("CSLIB_SPOOLER", nullptr) {}

#ifdef _WIN32
std::size_t MappedPages::PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

namespace {

// Write implies read, so PROT_WRITE alone gives PAGE_READWRITE; no read or write gives
// PAGE_NOACCESS.
DWORD PageProtection(int protection) {
  return (protection & PROT_WRITE)  ? PAGE_READWRITE
         : (protection & PROT_READ) ? PAGE_READONLY
                                    : PAGE_NOACCESS;
}

}  // namespace

int ProtectPages(void* p, std::size_t size, int protection) {
  DWORD old = 0;
  // VirtualProtect takes a place for the old protection even though it is dropped; the result is
  // mapped to mprotect's 0 or -1.
  return VirtualProtect(p, size, PageProtection(protection), &old) ? 0 : -1;
}

// The size is whole pages, for example 2 pages of 4096 bytes give 8192.
MappedPages::MappedPages(std::size_t pages, int protection) : size_(pages * PageSize()) {
  void* p = VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PageProtection(protection));
  if (!p) throw std::runtime_error("VirtualAlloc failed");
  data_ = static_cast<char*>(p);
}

MappedPages::~MappedPages() {
  // MEM_RELEASE takes a size of 0 and frees the whole allocation.
  VirtualFree(data_, 0, MEM_RELEASE);
}
#else
int ProtectPages(void* p, std::size_t size, int protection) {
  return mprotect(p, size, protection);
}

std::size_t MappedPages::PageSize() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

MappedPages::MappedPages(std::size_t pages, int protection) : size_(pages * PageSize()) {
  // An anonymous mapping starts zero-filled, which is why a readable second page reads as
  // terminators.
  void* p = mmap(nullptr, size_, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  data_ = static_cast<char*>(p);
}

MappedPages::~MappedPages() {
  munmap(data_, size_);
}
#endif

#ifdef _WIN32
HeldLock::HeldLock(const std::string& path)
    : file_(reinterpret_cast<std::intptr_t>(
          CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr))) {
  OVERLAPPED at{};
  // Locks one byte at offset 0 without waiting; when the file cannot be opened or the byte is
  // already locked, locked_ stays false and file_ may still be open.
  locked_ = reinterpret_cast<HANDLE>(file_) != INVALID_HANDLE_VALUE &&
            LockFileEx(reinterpret_cast<HANDLE>(file_),
                       LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

void HeldLock::Release() {
  const auto file = reinterpret_cast<HANDLE>(file_);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  if (locked_) UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
  // Marking the handle invalid makes a second Release, including the destructor's, return at once.
  file_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  locked_ = false;
}
#else
HeldLock::HeldLock(const std::string& path)
    : file_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  // A failed open leaves file_ negative, so flock is not attempted; O_CLOEXEC keeps the descriptor
  // out of programs the test executes.
  locked_ = file_ >= 0 && flock(static_cast<int>(file_), LOCK_EX | LOCK_NB) == 0;
}

void HeldLock::Release() {
  if (file_ < 0) return;
  if (locked_) flock(static_cast<int>(file_), LOCK_UN);
  close(static_cast<int>(file_));
  file_ = -1;
  locked_ = false;
}
#endif

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // One counter for all prefixes: with pid 4120, UniqueName("r") then UniqueName("s") give
  // "r4120_0" and "s4120_1".
  return prefix + std::to_string(ProcessId()) + "_" + std::to_string(counter++);
}

#ifdef _WIN32
std::vector<std::string> SharedObjectFiles(const std::string& text) {
  // The system lists no named objects: those called text, or text behind one of the
  // library's prefixes, are looked up in the global namespace and the session's (wide,
  // as the longest names pass MAX_PATH with the prefix).
  std::vector<std::string> found;
  for (const char* prefix : {"", "SHRMUT_", "SHRMEM_"}) {
    for (const char* space : {"Global\\", ""}) {
      const std::string name = space + cslib::port::SharedObjectFileName(prefix + text);
      // Each byte becomes one wide character.
      const std::wstring wide(name.begin(), name.end());
      // The mapping is opened only to prove that it exists and is closed at once.
      if (HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, wide.c_str())) {
        CloseHandle(section);
        found.push_back(name);
      }
    }
  }
  return found;
}
#else
std::vector<std::string> SharedObjectFiles(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(cslib::port::SharedObjectDirectory(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find(text) != std::string::npos) found.push_back(name);
  }
  return found;
}
#endif

#ifdef _WIN32
namespace {

// One watchdog thread for the program: it ends the program when the armed deadline
// passes; a wait on its event with a timeout stands for alarm().
struct Watchdog {
  // Auto-reset, so each SetEvent ends exactly one wait.
  HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<unsigned> seconds{0};

  static DWORD WINAPI Run(void* self) {
    auto* w = static_cast<Watchdog*>(self);
    for (;;) {
      const unsigned s = w->seconds.load();
      const DWORD wait = s == 0 ? INFINITE : s * 1000;
      // The deadline is read again after the timeout, so a rearm that stored a new value just as
      // the wait expired does not end the program.
      if (WaitForSingleObject(w->changed, wait) == WAIT_TIMEOUT && w->seconds.load() == s) {
        std::fprintf(stderr, "watchdog: the test outlasted %u s\n", s);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 14);  // the number of SIGALRM
      }
    }
  }

  void Arm(unsigned s) {
    // Created once, on the first Arm; later calls only change the deadline.
    static const HANDLE thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
    (void)thread;
    // The value is stored before the event is set, so the woken thread reads the new deadline.
    seconds.store(s);
    SetEvent(changed);
  }
};

Watchdog& TheWatchdog() {
  static Watchdog* w = new Watchdog;  // lives to the end: its thread uses it
  return *w;
}

}  // namespace

// One deadline for the program: a second watchdog replaces the first one's, and either destructor
// disarms both.
ProgramWatchdog::ProgramWatchdog(unsigned seconds) {
  TheWatchdog().Arm(seconds);
}

ProgramWatchdog::~ProgramWatchdog() {
  TheWatchdog().Arm(0);
}
#else
ProgramWatchdog::ProgramWatchdog(unsigned seconds) {
  ::alarm(seconds);
}

ProgramWatchdog::~ProgramWatchdog() {
  ::alarm(0);
}
#endif

#ifdef _WIN32
namespace {

// Carries the scratch key's name to children, where ApplyRegistrySandbox opens the same subkeys.
constexpr char kSandboxVariable[] = "CSTEST_REGISTRY_SANDBOX";
constexpr char kSandboxBase[] = "Software\\cslib-tests\\";

struct SandboxRoot {
  HKEY root;
  const char* key;
};
// The current user's root last: the others are reached through it until then.
const SandboxRoot kSandboxRoots[] = {{HKEY_CLASSES_ROOT, "classes"},
                                     {HKEY_LOCAL_MACHINE, "machine"},
                                     {HKEY_USERS, "users"},
                                     {HKEY_CURRENT_USER, "user"}};

// Points the roots at the subkeys of key below the real current user's root; with
// create, makes them first. False when a step failed (what was done stays).
bool OverrideRoots(const std::string& key, bool create) {
  HKEY keys[4] = {};
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const std::string path = key + "\\" + kSandboxRoots[i].key;
    ok = ok && (create ? RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &keys[i], nullptr)
                       : RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS,
                                       &keys[i])) == ERROR_SUCCESS;
  }
  for (int i = 0; i < 4; ++i) {
    // Overrides stop at the first failure, but every key that was opened is still closed.
    if (ok) ok = RegOverridePredefKey(kSandboxRoots[i].root, keys[i]) == ERROR_SUCCESS;
    if (keys[i]) RegCloseKey(keys[i]);
  }
  return ok;
}

}  // namespace

// UniqueName keeps the scratch keys of parallel test processes apart.
RegistrySandbox::RegistrySandbox() : key_(std::string(kSandboxBase) + UniqueName("r")) {
  if (!OverrideRoots(key_, true)) throw std::runtime_error("no registry sandbox");
  // The variable is set only once the roots point at the sandbox, so children never inherit a
  // half-made one.
  named_.emplace(kSandboxVariable, key_.c_str());
}

RegistrySandbox::~RegistrySandbox() {
  // Must come before the deletes: until the override is removed, HKEY_CURRENT_USER would resolve
  // to the sandbox's own user subkey.
  for (const SandboxRoot& r : kSandboxRoots) RegOverridePredefKey(r.root, nullptr);
  RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\cslib-tests");  // only once it is empty
}

void ApplyRegistrySandbox() {
  const char* key = std::getenv(kSandboxVariable);
  // Unset or empty means no sandbox; without create, the parent's keys must already exist.
  if (key && *key && !OverrideRoots(key, false)) {
    std::fprintf(stderr, "child: the parent's registry sandbox %s cannot be used\n", key);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 253);
  }
}
#else
RegistrySandbox::RegistrySandbox() = default;
RegistrySandbox::~RegistrySandbox() = default;
void ApplyRegistrySandbox() {}
#endif

int RaceRounds(int fallback) {
  const char* text = std::getenv("CSLIB_RACE_ROUNDS");
  // atoi gives 0 for "abc" and a negative number for "-3", both of which fall back; "12x" gives
  // 12.
  const int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : fallback;
}

}  // namespace cstest
