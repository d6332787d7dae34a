// The INI engine's file work on Windows: a per-process cache of parsed files that is
// checked on every call, an exclusive lock across each read-modify-write, and atomic
// replacement of the file.
//
// Beside each INI file NAME lives a lock file `.NAME.lock`. Writers hold an exclusive
// LockFileEx lock on it for the whole read-modify-write, having waited their turn for
// it on a system mutex (WriterTurn; both together at most the lock wait), and write
// the new content to `.NAME.tmp`, flushed, then moved over NAME with MoveFileExA
// (replace, write through): a process killed at any instant leaves the old file or the
// new one, never a part. Windows drops a dead process's locks and abandons its mutexes.
//
// A cached copy is used only when the file's identity is what it was when the copy was
// read (volume, file index, size, last-write time) and the copy is older than one
// timestamp tick; every write of this engine makes a new file, so its file index moves
// with every write whatever the clock says. Each call therefore opens the file once to
// take its identity, and reads it only when the identity changed.
//
// The INI file must be a file on a disk: a device, a pipe or a console name fails every
// call without being read or waited on. The lock and temporary files are made afresh
// with CREATE_NEW or opened without following a reparse point, so a planted link there
// is refused. No file is touched under the cache's mutex.
#include "port/profile.h"
#include "port/profile_files.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "port/environment.h"
#include "port/common/ini.h"
#include "port/win32/system_mutex.h"

namespace cslib::port {
namespace {

// A copy younger than this (against the file's last-write time) is not trusted.
constexpr std::int64_t kFineTick100ns = 500'000;  // 50 ms
// File systems that keep whole seconds (FAT keeps two) need a wider margin.
constexpr std::int64_t kCoarseTick100ns = 30'000'000;  // 3 s
// How long a writer waits for a file's lock held by someone else before it fails.
constexpr int kLockWaitMs = 10'000;
std::atomic<int> lock_wait_ms{kLockWaitMs};
// Off only in benchmarks (SetProfileDurableForTesting).
std::atomic<bool> write_through{true};

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (ok()) CloseHandle(h_);
    h_ = h;
  }
  // Closes now; false when the system reported a failure.
  bool Close() {
    const bool ok_close = !ok() || CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok_close;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

std::int64_t Time100ns(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
}

std::int64_t Now100ns() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return Time100ns(now);
}

struct Stamp {
  bool exists = false;
  DWORD volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::int64_t written = 0;

  static Stamp Of(const BY_HANDLE_FILE_INFORMATION& info) {
    Stamp s;
    s.exists = true;
    s.volume = info.dwVolumeSerialNumber;
    s.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.written = Time100ns(info.ftLastWriteTime);
    return s;
  }
  bool operator==(const Stamp& o) const {
    return exists == o.exists && volume == o.volume && index == o.index && size == o.size &&
           written == o.written;
  }
  bool operator!=(const Stamp& o) const { return !(*this == o); }
  // Whether the file changed recently enough that another change could still carry the
  // same identity.
  bool Recent() const {
    if (!exists) return false;
    const bool whole_seconds = written % 10'000'000 == 0;
    return Now100ns() - written < (whole_seconds ? kCoarseTick100ns : kFineTick100ns);
  }
};

// Maps the last Windows error onto errno, for callers that tell memory from the rest.
void SetErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    default:
      errno = EIO;
      break;
  }
}

bool IsMissingError(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

// The names beside an INI file.
struct Names {
  std::string dir, lock, temp;
};

Names NamesOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  Names n;
  n.dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  n.lock = prefix + "." + leaf + ".lock";
  n.temp = prefix + "." + leaf + ".tmp";
  return n;
}

enum class Read { kRead, kMissing, kFailed };

// Opens the file at path for reading, sharing every access (a writer may replace it
// meanwhile), and takes its identity. A missing file or a directory is kMissing;
// anything that is not a file on a disk is refused (kFailed, errno EINVAL).
Read OpenForReading(const std::string& path, Handle* file, Stamp* stamp) {
  *stamp = Stamp{};
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Read::kMissing;
  file->Reset(CreateFileA(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file->ok()) {
    if (IsMissingError(GetLastError())) return Read::kMissing;
    SetErrnoFromLastError();
    return Read::kFailed;
  }
  if (GetFileType(file->get()) != FILE_TYPE_DISK) {
    errno = EINVAL;
    return Read::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file->get(), &info)) {
    SetErrnoFromLastError();
    return Read::kFailed;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Read::kMissing;
  *stamp = Stamp::Of(info);
  // Beyond what the document's offsets reach: an error, never an empty file.
  if (stamp->size > ini::Document::kMaxContent) {
    errno = EFBIG;
    return Read::kFailed;
  }
  return Read::kRead;
}

// The whole content of an open file of the given size; a file that grew meanwhile is
// still read to its end.
bool ReadWhole(HANDLE file, std::uint64_t size, std::string* content) {
  std::size_t got = 0;
  content->resize(static_cast<std::size_t>(size) + 1);
  for (;;) {
    if (got == content->size()) content->resize(got + got / 2 + 4096);
    const std::size_t room = content->size() - got;
    DWORD n = 0;
    if (!ReadFile(file, &(*content)[got], room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room),
                  &n, nullptr)) {
      SetErrnoFromLastError();
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  content->resize(got);
  return true;
}

bool WriteAll(HANDLE file, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t left = data.size() - done;
    DWORD n = 0;
    if (!WriteFile(file, data.data() + done, left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left),
                   &n, nullptr) ||
        n == 0) {
      SetErrnoFromLastError();
      return false;
    }
    done += n;
  }
  return true;
}

// Creates dir and every missing directory above it.
bool MakeDirectories(const std::string& dir) {
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const std::size_t slash = dir.find_last_of("/\\");
  // A drive ("C:") or a root needs no making; the parent of a relative name is here.
  if (slash != std::string::npos && slash > 0 && dir[slash - 1] != ':' &&
      !MakeDirectories(dir.substr(0, slash)))
    return false;
  if (CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
  SetErrnoFromLastError();
  return false;
}

// Opens (creating when missing) the lock file beside an INI file. A reparse point there
// (a planted link) is opened as itself and refused, as is a file with a second name (a
// planted hard link) and anything not on a disk.
bool OpenLock(const std::string& path, Handle* lock, BY_HANDLE_FILE_INFORMATION* identity) {
  lock->Reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  if (!lock->ok()) {
    SetErrnoFromLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION& info = *identity;
  if (GetFileType(lock->get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(lock->get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks != 1) {
    lock->Reset();
    errno = EPERM;
    return false;
  }
  return true;
}

// Writers of one file wait their turn on a system mutex named after its lock file's
// identity (volume and file index, so every path to the file, from every session, meets
// the same mutex). The system wakes a waiter the moment the holder lets go, or dies (an
// abandoned mutex is taken as let go), and serves them in about the order they came;
// the file lock alone is polled and sleeps through releases while others pass it among
// themselves. The turn only orders the writers: the file lock, taken after it, still
// excludes, so a writer without a turn (the mutex could not be made) writes as safely.
// Anyone may hold a mutex of that name, though, a program that cannot even write the
// file included: a waiter looks at the file lock now and then, and a lock free while
// the turn stays away is taken without it.
class WriterTurn {
 public:
  enum class Got { kTurn, kLockWithoutTurn, kNothing };

  WriterTurn() = default;
  ~WriterTurn() {
    if (held_) ReleaseMutex(mutex_.get());
  }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

  // Waits for the turn until deadline (GetTickCount64). kTurn when it came or there is
  // none to wait for (the file lock is then still to be taken); kLockWithoutTurn when the
  // file lock was free and is now held; kNothing (errno ETIMEDOUT) when neither came.
  Got Wait(const BY_HANDLE_FILE_INFORMATION& lock_file, HANDLE lock, ULONGLONG deadline) {
    char name[64];
    std::snprintf(name, sizeof name, "cslib writers %08lx%08lx%08lx",
                  static_cast<unsigned long>(lock_file.dwVolumeSerialNumber),
                  static_cast<unsigned long>(lock_file.nFileIndexHigh),
                  static_cast<unsigned long>(lock_file.nFileIndexLow));
    const HANDLE mutex = CreateOrOpenSystemMutex(name);
    if (!mutex) return Got::kTurn;
    mutex_.Reset(mutex);
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      const ULONGLONG left = now >= deadline ? 0 : deadline - now;
      switch (WaitForSingleObject(mutex_.get(), static_cast<DWORD>(left < kLookMs ? left : kLookMs))) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:
          held_ = true;
          return Got::kTurn;
        case WAIT_TIMEOUT:
          break;
        default:
          return Got::kTurn;  // no turn: the file lock alone decides
      }
      OVERLAPPED at{};
      if (LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return Got::kLockWithoutTurn;
      if (left == 0) {
        errno = ETIMEDOUT;
        return Got::kNothing;
      }
    }
  }

 private:
  // How often a waiter looks at the file lock: between two writers of the file it is
  // free only for a moment, so a waiter rarely passes the queue this way.
  static constexpr ULONGLONG kLookMs = 500;

  Handle mutex_;
  bool held_ = false;
};

// Waits for the exclusive lock until deadline; false (errno ETIMEDOUT) after.
bool LockExclusive(HANDLE lock, ULONGLONG deadline) {
  DWORD pause = 1;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) {
      SetErrnoFromLastError();
      return false;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    const ULONGLONG left = deadline - now;
    Sleep(pause < left ? pause : static_cast<DWORD>(left));
    if (pause < 32) pause *= 2;
  }
}

// Releases the lock when the scope ends, before the lock file is closed.
class LockScope {
 public:
  explicit LockScope(HANDLE lock) : lock_(lock) {}
  ~LockScope() {
    OVERLAPPED at{};
    UnlockFileEx(lock_, 0, 1, 0, &at);
  }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  HANDLE lock_;
};

using DocPtr = ProfileDocument;

struct CacheEntry {
  DocPtr doc;
  Stamp stamp;
  bool loaded = false;
  bool trusted = false;  // old enough that its stamp proves its content
};

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, CacheEntry>& Cache() {
  static auto* cache = new std::unordered_map<std::string, CacheEntry>;
  return *cache;
}

// The file's current content, parsed, and its identity: from the cache when the file
// is provably what the copy was read from, else read afresh. False when the file
// cannot be read (errno set); *doc is null for a missing file.
bool Snapshot(const std::string& path, DocPtr* doc, Stamp* current) {
  CacheEntry seen;
  {
    std::lock_guard<std::mutex> guard(CacheMutex());
    const auto it = Cache().find(path);
    if (it != Cache().end()) seen = it->second;
  }
  Handle file;
  Stamp stamp;
  const Read read = OpenForReading(path, &file, &stamp);
  if (read == Read::kFailed) return false;
  if (seen.loaded && seen.trusted && stamp == seen.stamp) {
    *doc = seen.doc;
    if (current) *current = stamp;
    return true;
  }
  std::string content;
  if (read == Read::kRead && !ReadWhole(file.get(), stamp.size, &content)) return false;
  DocPtr parsed;
  if (stamp.exists) {
    // A wide file's document holds converted text: only a byte file compares.
    if (seen.doc && !seen.doc->wide() && seen.doc->content() == content)
      parsed = seen.doc;
    else
      parsed = std::make_shared<const ini::Document>(std::move(content));
  }
  std::lock_guard<std::mutex> guard(CacheMutex());
  CacheEntry& e = Cache()[path];
  e.doc = parsed;
  e.stamp = stamp;
  e.loaded = true;
  e.trusted = !stamp.Recent();
  *doc = parsed;
  if (current) *current = stamp;
  return true;
}

using EditFn = ProfileEdit;

// The attributes a replacement of the file takes from it: every one a new file may be
// given (hidden, system, archive, not indexed...), none that describes the file's storage.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// Whether the file at path may be replaced by this process: false at once (errno
// EACCES) for a read-only file or one whose deletion this process is denied, which no
// wait would change. A file another program holds open is left to ReplaceWith.
bool MayReplace(const std::string& path, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    errno = EACCES;
    return false;
  }
  Handle probe(CreateFileA(path.c_str(), DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!probe.ok() && GetLastError() == ERROR_ACCESS_DENIED) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Moves the written temporary over the file. A reader of another program that opened
// the file without sharing its deletion holds the move up for a moment: it is tried
// again for a short while. A denial that no wait changes (a read-only file, a
// directory) fails at once.
bool ReplaceWith(const std::string& temp, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const DWORD through =
        write_through.load(std::memory_order_relaxed) ? MOVEFILE_WRITE_THROUGH : 0;
    if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | through)) return true;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    const bool lasting = attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || lasting ||
        attempt == 50) {
      SetLastError(error);
      SetErrnoFromLastError();
      return false;
    }
    Sleep(10);
  }
}

// Read-modify-write of one file under its lock. `creation` is kNothing for deletions,
// which leave a missing file missing.
bool Modify(const std::string& path, ProfileCreation creation, const EditFn& edit) {
  const bool creates = creation != ProfileCreation::kNothing;
  // Most edits a library makes change nothing (a value stored again, a record already
  // there, a key deleted twice). Decided on the file's content as this call finds it,
  // such an edit takes no lock and writes nothing: it is as if it ran at that instant.
  {
    DocPtr now;
    std::string ignored;
    if (!Snapshot(path, &now, nullptr)) return false;
    switch (ApplyProfileEdit(edit, now, &ignored)) {
      case ini::Edit::kUnchanged:
        return true;
      case ini::Edit::kRefused:
        return false;
      case ini::Edit::kChanged:
        break;
    }
    // A deletion from a missing file has nothing to do.
    if (!creates && !now) return true;
  }
  const Names names = NamesOf(path);
  if (creation == ProfileCreation::kFileAndDirectories && !MakeDirectories(names.dir)) return false;

  Handle lock;
  BY_HANDLE_FILE_INFORMATION lock_file;
  if (!OpenLock(names.lock, &lock, &lock_file)) return false;
  // One bound for the whole wait, the turn and the lock together. The lock is let go
  // (locked ends) before the turn passes on (turn ends), so the next writer finds it free.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(lock_wait_ms.load());
  WriterTurn turn;
  switch (turn.Wait(lock_file, lock.get(), deadline)) {
    case WriterTurn::Got::kTurn:
      if (!LockExclusive(lock.get(), deadline)) return false;
      break;
    case WriterTurn::Got::kLockWithoutTurn:
      break;
    case WriterTurn::Got::kNothing:
      return false;
  }
  LockScope locked(lock.get());

  DocPtr current;
  if (!Snapshot(path, &current, nullptr)) return false;
  if (!creates && !current) return true;
  std::string updated;
  switch (ApplyProfileEdit(edit, current, &updated)) {
    case ini::Edit::kRefused:
      return false;
    case ini::Edit::kUnchanged:
      return true;
    case ini::Edit::kChanged:
      break;
  }

  // The replacement keeps the file's attributes; a file that cannot be replaced fails
  // before anything is written.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (!MayReplace(path, attributes)) return false;
  const DWORD kept = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & kKeptAttributes;

  // A temporary left by a writer that died is removed; a link planted there is removed
  // as itself, and CREATE_NEW never follows one.
  DeleteFileA(names.temp.c_str());
  Handle temp(CreateFileA(names.temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!temp.ok()) {
    SetErrnoFromLastError();
    return false;
  }
  bool ok = WriteAll(temp.get(), updated);
  ok = ok && FlushFileBuffers(temp.get());
  ok = temp.Close() && ok;
  ok = ok && ReplaceWith(names.temp, path);
  if (!ok) {
    const int saved = errno;
    DeleteFileA(names.temp.c_str());
    errno = saved ? saved : EIO;
    return false;
  }

  // The copy this process held is dropped: the next read checks the file anyway.
  {
    std::lock_guard<std::mutex> guard(CacheMutex());
    const auto it = Cache().find(path);
    if (it != Cache().end()) {
      it->second.loaded = false;
      it->second.doc.reset();
    }
  }
  return true;
}

}  // namespace

void SetProfileLockWaitForTesting(int milliseconds) {
  lock_wait_ms.store(milliseconds > 0 ? milliseconds : kLockWaitMs);
}

void SetProfileDurableForTesting(bool durable) {
  write_through.store(durable);
}

// Every read here asks the file system about its own file, so a scope has nothing to
// share: it changes nothing.
ProfileCallScope::ProfileCallScope() noexcept = default;
ProfileCallScope::~ProfileCallScope() = default;

bool ReadProfileFile(const std::string& path, ProfileDocument* doc) {
  return Snapshot(path, doc, nullptr);
}

bool EditProfileFile(const std::string& path, ProfileCreation creates, const ProfileEdit& edit) {
  return Modify(path, creates, edit);
}

void ForgetProfileFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(CacheMutex());
  Cache().erase(path);
}

}  // namespace cslib::port
