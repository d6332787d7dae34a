// The INI engine's file work on POSIX: a per-process cache of parsed files that is
// checked on every call, an exclusive lock across each read-modify-write, and atomic
// replacement of the file.
//
// Beside each INI file NAME lives a hidden lock file `.NAME.lock` (a shorter name with a
// hash for names near the file system's limit). Writers flock it for the whole
// read-modify-write (waiting at most kLockWaitMs) and, once the new file is renamed
// into place, bump the 64-bit generation counter it holds; readers map that counter.
// A writer that finds the lock taken sleeps in the kernel on a second word of the lock
// file, the release count, which every holder moves and wakes as it lets go: waiters
// are woken at each release, as a blocking flock would wake them, yet the wait stays
// bounded without a signal or a thread of the library's own (a host's signal handling
// is left alone). A holder that dies releases its flock without a wake; its waiters
// look again every kRecheckNs. A third word counts waiters, so a release nobody waits
// for costs no wake-up call. A
// cached copy is used only when the counter is unchanged, the copy is older than one
// timestamp tick, and either the directory's change epoch (port/posix/dirwatch.h) has
// not moved or the file's identity (device, inode, size, mtime, ctime) is what it was.
// The file itself is watched too, for an edit or a new link made through a name outside
// that directory; one that is a link, had a second hard link when it was read or is a
// mount point is compared every time all the same.
// A copy read less than a tick after the file last changed is re-read on every call
// until it is older: a same-size rewrite inside one tick leaves the identity unchanged.
// A writer never trusts the epoch: under the lock it compares the file's identity.
// Before it takes the lock, an edit is tried on a copy that is current by the rules
// above without a read; one that changes nothing there is done (nothing to write).
//
// Writes go to `.NAME.tmp` in the same directory, are flushed with fdatasync and then
// renamed over NAME, so a process killed at any instant leaves the old file or the new
// one, never a part; the directory is synced after the rename, so a write reported done
// survives a power loss too (a folder the write had to make is synced into its parent).
//
// Lock and temporary files are side files (port/posix/sidefile.h): a planted link,
// FIFO or foreign file there is refused. The lock file is readable and writable only by
// those who may write the INI file, and is taken on a descriptor opened for writing, so
// nobody who cannot write the settings can hold up their writers. The INI file itself
// may be a symbolic link (callers point it elsewhere on purpose), but must be a regular
// file or missing: anything else fails every call without being waited on.
//
// No file is touched under the cache's mutex, and the flocked descriptor is never
// mapped; a child forked while another thread is inside a call closes the lock
// descriptors it inherited, so it can neither hold a lock for its parent's threads nor
// find the cache's mutex locked. Lock files are opened under a process-wide mutex that
// fork takes too (without following links or waiting on FIFOs: no wait worth the name).
#include "port/profile.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "port/common/forever.h"
#include "port/common/ini.h"
#include "port/environment.h"
#include "port/posix/dirwatch.h"
#include "port/posix/durable.h"
#include "port/posix/fd.h"
#include "port/posix/sidefile.h"
#include "port/profile_files.h"

namespace cslib::port {
namespace {

// A copy younger than this (against the file's mtime and ctime) is not trusted.
constexpr std::int64_t kFineTickNs = 50'000'000;
// File systems that keep whole seconds (no nanoseconds seen) need a wider margin.
constexpr std::int64_t kCoarseTickNs = 3'000'000'000;
// How long a writer waits for a file's lock held by someone else before it fails.
constexpr int kLockWaitMs = 10'000;
std::atomic<int> lock_wait_ms{kLockWaitMs};
// How often a waiter looks at the lock without a wake-up: a holder that died, or one
// that does not move the release count, lets go unannounced.
constexpr std::int64_t kRecheckNs = 20'000'000;

// The words of a lock file: the generation readers compare, the release count waiting
// writers sleep on, and how many writers wait.
constexpr std::size_t kGenerationWord = 0;
constexpr std::size_t kReleaseWord = 1;
constexpr std::size_t kWaitingWord = 2;
constexpr std::size_t kLockWords = 3;
// Off only in benchmarks (SetProfileDurableForTesting).
std::atomic<bool> folder_sync{true};

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t Now(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return Ns(now);
}

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  bool whole_seconds = false;
  // Not compared: set where the file was opened. The file may change through a name
  // outside its directory, unseen by that directory's watch.
  bool named_elsewhere = false;
  mode_t mode = 0;  // not compared: a change of mode or owner moves ctime
  uid_t owner = 0;
  gid_t group = 0;

  static Stamp Of(const struct stat& st) {
    Stamp s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = Ns(st.st_mtim);
    s.ctime = Ns(st.st_ctim);
    s.whole_seconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    s.mode = st.st_mode;
    s.owner = st.st_uid;
    s.group = st.st_gid;
    return s;
  }
  bool operator==(const Stamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime == o.mtime && ctime == o.ctime;
  }
  bool operator!=(const Stamp& o) const { return !(*this == o); }
  // Whether the file changed recently enough that another change could still carry the
  // same timestamps.
  bool Recent() const {
    if (!exists) return false;
    const std::int64_t last = mtime > ctime ? mtime : ctime;
    return Now(CLOCK_REALTIME) - last < (whole_seconds ? kCoarseTickNs : kFineTickNs);
  }
};

// What is at path now: a regular file's identity; nothing (exists false) for a missing
// file or a directory. False for anything else there, or when it cannot be asked.
bool StatPath(const std::string& path, Stamp* stamp) {
  *stamp = Stamp{};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  *stamp = Stamp::Of(st);
  return true;
}

// The names beside an INI file. A name too long to take the lock's or temporary's
// affixes within the file system's name limit keeps its start and gains a hash of the
// whole name, the same in every process.
struct Names {
  std::string dir, lock, temp;
};

std::string SideName(std::string_view leaf, std::string_view suffix) {
  constexpr std::size_t kNameMax = NAME_MAX;
  std::string name = ".";
  if (1 + leaf.size() + suffix.size() <= kNameMax) {
    name.append(leaf);
  } else {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (char c : leaf) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    char hex[18] = "~";
    for (int i = 0; i < 16; ++i) hex[1 + i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xF];
    name.append(leaf.substr(0, kNameMax - 1 - suffix.size() - 17));
    name.append(hex);
  }
  name.append(suffix);
  return name;
}

Names NamesOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  Names n;
  n.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string_view leaf = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  n.lock = n.dir + "/" + SideName(leaf, ".lock");
  n.temp = n.dir + "/" + SideName(leaf, ".tmp");
  return n;
}

// Lock descriptors held by calls in progress in this process, so that a child forked
// meanwhile can close its copies: a copy would keep the parent's lock alive, since a
// flock belongs to the open file description that parent and child share. A lock file
// is opened and registered under HeldMutex, which fork takes too: no child is made
// between the open and the registration. The lock is released before the registration
// ends, so a copy made after that holds nothing.
struct HeldLock {
  int fd;
  HeldLock* next;
  HeldLock* prev;
};
using LockWordsPtr = std::shared_ptr<SharedWords>;
std::mutex& HeldMutex() {
  static std::mutex m;
  return m;
}
HeldLock* held_locks = nullptr;

class HeldLockScope {
 public:
  HeldLockScope() = default;
  ~HeldLockScope() {
    if (node_.fd < 0) return;
    ::flock(node_.fd, LOCK_UN);
    if (words_ && locked_) {
      words_->Add(kReleaseWord, 1);
      if (words_->Load(kWaitingWord) != 0) words_->WakeAll(kReleaseWord);
    }
    std::lock_guard<std::mutex> guard(HeldMutex());
    if (node_.prev)
      node_.prev->next = node_.next;
    else
      held_locks = node_.next;
    if (node_.next) node_.next->prev = node_.prev;
  }
  HeldLockScope(const HeldLockScope&) = delete;
  HeldLockScope& operator=(const HeldLockScope&) = delete;

  // Called with HeldMutex held, right after fd was opened.
  void Register(int fd) {
    node_.fd = fd;
    node_.next = held_locks;
    if (held_locks) held_locks->prev = &node_;
    held_locks = &node_;
  }

  // The lock file's words, when mapped: the release is announced there.
  void SetWords(LockWordsPtr words) { words_ = std::move(words); }
  SharedWords* words() const { return words_.get(); }

  // Waits for the exclusive lock, at most lock_wait_ms; false (errno ETIMEDOUT) after.
  bool Lock() {
    locked_ = LockExclusive();
    return locked_;
  }

 private:
  bool TryLock() const {
    for (;;) {
      if (::flock(node_.fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  bool LockExclusive() const {
    if (TryLock()) return true;
    if (errno != EWOULDBLOCK) return false;
    const std::int64_t deadline =
        Now(CLOCK_MONOTONIC) + std::int64_t{lock_wait_ms.load()} * 1'000'000;
    SharedWords* const words = words_.get();
    if (words) words->Add(kWaitingWord, 1);
    bool got = false;
    for (;;) {
      // Read before the attempt: a release after a failed attempt has moved it, and
      // the wait then returns at once.
      const std::uint64_t releases = words ? words->Load(kReleaseWord) : 0;
      if (TryLock()) {
        got = true;
        break;
      }
      if (errno != EWOULDBLOCK) break;
      const std::int64_t left = deadline - Now(CLOCK_MONOTONIC);
      if (left <= 0) {
        errno = ETIMEDOUT;
        break;
      }
      if (words) {
        words->WaitWhile(kReleaseWord, releases, left < kRecheckNs ? left : kRecheckNs);
      } else {
        // A lock file too short for the words (made by an older writer, until a holder
        // gives it room): looked at often, as nothing announces its release.
        const std::int64_t pause = left < 1'000'000 ? left : 1'000'000;
        const struct timespec ts = {0, static_cast<long>(pause)};
        ::nanosleep(&ts, nullptr);
      }
    }
    if (words) words->Add(kWaitingWord, ~std::uint64_t{0});
    return got;
  }

  HeldLock node_{-1, nullptr, nullptr};
  LockWordsPtr words_;
  bool locked_ = false;
};

using DocPtr = ProfileDocument;
using WordsPtr = std::shared_ptr<const SharedWords>;

// Opens a lock file as a side file. Its owner is trusted when it may write the file the
// lock protects: the caller, root, the file's owner, a member of the file's group when
// the group may write it, anyone when everybody may. A missing file trusts only the
// caller and root.
int OpenLock(const std::string& path, int flags, const Stamp& protects,
             struct stat* opened = nullptr) {
  const int fd = OpenSideFile(path.c_str(), flags, 0600, kAnyOwner);
  if (fd < 0) return -1;
  struct stat own;
  struct stat& st = opened ? *opened : own;
  const uid_t me = ::geteuid();
  bool trusted = ::fstat(fd, &st) == 0 && (st.st_uid == me || st.st_uid == 0);
  if (!trusted && protects.exists)
    trusted = st.st_uid == protects.owner || (protects.mode & S_IWOTH) != 0 ||
              ((protects.mode & S_IWGRP) != 0 && st.st_gid == protects.group);
  if (trusted) return fd;
  ::close(fd);
  errno = EPERM;
  return -1;
}

// The generation counter of a lock file, mapped for reading through a descriptor of
// its own (never the one a writer flocks). Null when there is no usable lock file yet.
WordsPtr MapGeneration(const std::string& lock_path, const Stamp& protects) {
  Fd fd(OpenLock(lock_path, O_RDONLY, protects));
  if (!fd.ok()) return nullptr;
  auto words = std::make_shared<SharedWords>();
  if (!words->Map(fd.get(), 1, false)) return nullptr;
  return words;
}

// Lock files' words as this process mapped them, by the lock file's path and identity,
// read and changed under HeldMutex. A mapping stays for the process's life, one page
// for each lock file written.
struct LockWordsEntry {
  dev_t dev = 0;
  ino_t ino = 0;
  LockWordsPtr words;
};
Forever<std::unordered_map<std::string, LockWordsEntry>> lock_words;

// The words of the lock file at path, open at `held` with identity `st`. Mapped
// through a descriptor of their own: a mapping of the flocked one would keep its lock
// alive in a child forked meanwhile. A `holder` (the caller holds the lock) gives a
// file too short for them room first; others take them only once there is room, so
// nobody's atomic update is ever written over. Null when they cannot be had.
LockWordsPtr LockWordsOf(const std::string& path, int held, const struct stat& st, bool holder,
                         const Stamp& protects) {
  {
    std::lock_guard<std::mutex> guard(HeldMutex());
    const auto it = lock_words.value.find(path);
    if (it != lock_words.value.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
      return it->second.words;
  }
  struct stat mine;
  Fd fd(OpenLock(path, O_RDWR, protects, &mine));
  if (!fd.ok() || mine.st_dev != st.st_dev || mine.st_ino != st.st_ino) return nullptr;
  auto words = std::make_shared<SharedWords>();
  if (!words->Map(fd.get(), kLockWords, true) &&
      (!holder || !AllocateSideFile(held, kLockWords * sizeof(std::uint64_t)) ||
       !words->Map(fd.get(), kLockWords, true)))
    return nullptr;
  std::lock_guard<std::mutex> guard(HeldMutex());
  LockWordsEntry& entry = lock_words.value[path];
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  entry.words = words;
  return words;
}

// Adds one to the counter of a lock file the caller holds locked.
bool BumpGeneration(int fd) {
  std::uint64_t value = 0;
  if (::pread(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return false;
  ++value;
  return ::pwrite(fd, &value, sizeof value, 0) == static_cast<ssize_t>(sizeof value);
}

// Whether the open file st describes has a name outside its directory: a second hard
// link, or a file mounted over its name (as containers mount settings files). An edit
// through that name is announced there, not in the directory watched. A kernel that
// cannot tell a mount point (before 5.8) gets the answer that is safe.
bool NamedElsewhere(int fd, const struct stat& st) {
  if (st.st_nlink > 1) return true;
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &sx) != 0 ||
      !(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return true;
  return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

enum class Read { kRead, kMissing, kFailed };

// Opens the file at path for reading without waiting on it and takes its identity. A
// missing file or a directory is kMissing; anything else that is not a regular file is
// refused (kFailed, errno EINVAL).
Read OpenForReading(const std::string& path, Fd* fd, Stamp* stamp) {
  *stamp = Stamp{};
  fd->Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd->ok()) return errno == ENOENT || errno == ENOTDIR ? Read::kMissing : Read::kFailed;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Read::kFailed;
  if (S_ISDIR(st.st_mode)) return Read::kMissing;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Read::kFailed;
  }
  // Beyond what the document's offsets reach: an error, never an empty file.
  if (static_cast<std::uint64_t>(st.st_size) > ini::Document::kMaxContent) {
    errno = EFBIG;
    return Read::kFailed;
  }
  *stamp = Stamp::Of(st);
  stamp->named_elsewhere = NamedElsewhere(fd->get(), st);
  return Read::kRead;
}

// The whole content of an open file of the given size. The buffer is sized from the
// file, not doubled past it; a file that grew meanwhile is still read to its end.
bool ReadWhole(int fd, off_t size, std::string* content) {
  std::size_t got = 0;
  content->resize(static_cast<std::size_t>(size) + 1);
  for (;;) {
    if (got == content->size()) content->resize(got + got / 2 + 4096);
    const ssize_t n = ::read(fd, &(*content)[got], content->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content->resize(got);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One file's cached copy. Every field is read and written under CacheMutex only; the
// file work happens outside it on copies of what is needed.
struct CacheEntry {
  std::shared_ptr<const Names> names;
  std::uint64_t epoch = 0;  // the directory's change epoch before the copy was checked
  bool loaded = false;
  DocPtr doc;  // null while the file is missing
  Stamp stamp;
  WordsPtr generation;
  std::uint64_t seen_generation = 0;
  bool trusted = false;
  // The path is a symbolic link, or the file has a name elsewhere: the epoch proves
  // nothing, the file is compared on every call.
  bool unwatched = false;
};

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

// Everything this file sets up once is set up when the library is loaded, before any
// thread of the program can be inside it (see port/common/forever.h).
Forever<std::unordered_map<std::string, CacheEntry>> cache;

std::unordered_map<std::string, CacheEntry>& Cache() {
  return cache.value;
}

void BeforeFork() {
  CacheMutex().lock();
  HeldMutex().lock();
}
void AfterForkInParent() {
  HeldMutex().unlock();
  CacheMutex().unlock();
}
void AfterForkInChild() {
  for (HeldLock* h = held_locks; h; h = h->next) ::close(h->fd);
  held_locks = nullptr;
  HeldMutex().unlock();
  CacheMutex().unlock();
}

// Should the registration fail, a child forked during a write may keep the parent's
// lock for as long as it lives; nothing else goes wrong.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;

// This thread's ProfileCallScope nesting, and whether a read in the outermost scope
// has already asked for the directories' changes.
thread_local int scope_depth = 0;
thread_local bool scope_checked = false;

bool GenerationUnchanged(const CacheEntry& e) {
  return !e.generation || e.generation->Load(0) == e.seen_generation;
}

// The file's current content, parsed, and its identity: from the cache when it is
// provably current, else read afresh. False when the file cannot be read (errno set);
// *doc is null for a missing file. `writer` (a caller holding the file's lock) never
// takes the directory's epoch as proof: it compares the file's identity at least.
// Without `may_read` only a copy that is current without reading the file is given;
// false when there is none.
bool Snapshot(const std::string& path, bool writer, DocPtr* doc, Stamp* current,
              bool may_read = true) {
  CacheEntry seen;
  std::uint64_t epoch;
  {
    std::lock_guard<std::mutex> guard(CacheMutex());
    CacheEntry& e = Cache()[path];
    if (!e.names) e.names = std::make_shared<const Names>(NamesOf(path));
    // Taken before the file is looked at: a change after this moves the epoch on.
    // Within a call scope a later read skips the kernel: an epoch from earlier in the
    // call is still one taken before this file is looked at, so it proves no more.
    epoch =
        DirectoryWatcher::ForProfiles().Epoch(e.names->dir, !(scope_depth > 0 && scope_checked));
    if (scope_depth > 0) scope_checked = true;
    if (!writer && e.loaded && e.trusted && !e.unwatched && epoch != 0 && epoch == e.epoch &&
        GenerationUnchanged(e)) {
      *doc = e.doc;
      if (current) *current = e.stamp;
      return true;
    }
    seen = e;
    // Watched before it is looked at, so that a later edit or link made through another
    // name moves the epoch. A copy whose file is not watched never trusts the epoch.
    if (epoch != 0 && !DirectoryWatcher::ForProfiles().WatchFile(e.names->dir, path, epoch))
      epoch = 0;
  }

  if (seen.loaded && seen.trusted && GenerationUnchanged(seen)) {
    Stamp now;
    if (StatPath(path, &now) && now == seen.stamp) {
      std::lock_guard<std::mutex> guard(CacheMutex());
      const auto it = Cache().find(path);
      if (it != Cache().end() && it->second.doc == seen.doc && it->second.stamp == seen.stamp)
        it->second.epoch = epoch;
      *doc = seen.doc;
      if (current) *current = seen.stamp;
      return true;
    }
  }

  if (!may_read) return false;
  Fd fd;
  Stamp stamp;
  const Read read = OpenForReading(path, &fd, &stamp);
  if (read == Read::kFailed) return false;
  // The counter of the lock file beside the file as it is now, read before the file's
  // content: a write that lands in between makes the next call read again, never keeps
  // an old copy under a new counter. Mapped afresh with each read, so a directory
  // replaced under the path brings its own counter.
  // A file that is a link is written where it leads, and changes there are not seen in
  // the link's directory: such a copy is always checked through the file.
  std::string lock_path = seen.names->lock;
  struct stat link;
  const bool linked = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (linked) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) lock_path = NamesOf(resolved).lock;
  }
  const WordsPtr generation = MapGeneration(lock_path, stamp);
  const std::uint64_t counter = generation ? generation->Load(0) : 0;
  std::string content;
  if (read == Read::kRead && !ReadWhole(fd.get(), stamp.size, &content)) return false;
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
  if (!e.names) e.names = seen.names;
  e.epoch = epoch;
  e.doc = parsed;
  e.loaded = true;
  e.stamp = stamp;
  e.generation = generation;
  e.seen_generation = counter;
  e.trusted = !stamp.Recent();
  e.unwatched = linked || stamp.named_elsewhere;
  *doc = parsed;
  if (current) *current = stamp;
  return true;
}

using EditFn = ProfileEdit;

// The mode of a new INI file: what the umask gives, never more open than its
// directory.
mode_t NewFileMode(int fd, const std::string& dir) {
  struct stat created, parent;
  if (::fstat(fd, &created) != 0 || ::stat(dir.c_str(), &parent) != 0) return 0600;
  return created.st_mode & parent.st_mode & 0666;
}

// Gives the lock file held at fd the mode for a settings file of mode `protects`, when
// this user owns it (a lock another trusted user made is theirs to set).
void FitLockMode(int fd, mode_t protects) {
  struct stat st;
  const mode_t mode = SideFileModeFor(protects);
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode && st.st_uid == ::geteuid())
    ::fchmod(fd, mode);
}

// Read-modify-write of one file under its lock. `creation` is kNothing for deletions,
// which leave a missing file missing.
bool Modify(const std::string& given, ProfileCreation creation, const EditFn& edit) {
  const bool creates = creation != ProfileCreation::kNothing;
  // Most edits a library makes change nothing (a value stored again, a record already
  // there, a key deleted twice). Decided on the cached copy when it is current by the
  // reads' rules, such an edit takes no lock and touches no file: it is as if it ran at
  // that instant. Anything else is decided again under the lock; a copy that only a
  // read could confirm (one just written, say) is left to the locked read.
  {
    DocPtr cached;
    std::string ignored;
    if (Snapshot(given, false, &cached, nullptr, false) &&
        ApplyProfileEdit(edit, cached, &ignored) == ini::Edit::kUnchanged)
      return true;
  }
  // A file that is a symbolic link is written where the link leads (its lock and
  // temporary beside that file), so the link stays; a dangling one is not written.
  std::string path = given;
  struct stat st;
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!::realpath(given.c_str(), resolved)) return !creates && errno == ENOENT;
    path = resolved;
  }
  const Names names = NamesOf(path);
  Stamp before;
  if (!StatPath(path, &before)) return false;
  // A deletion from a missing file (or a directory, which reads as one) has nothing to do.
  if (!creates && !before.exists) return true;
  if (creation == ProfileCreation::kFileAndDirectories && !MakeFolders(names.dir)) return false;

  Fd lock;
  HeldLockScope held;  // ends before lock: released and unregistered, then closed
  struct stat lock_stat;
  {
    std::lock_guard<std::mutex> opening(HeldMutex());
    lock.Reset(OpenLock(names.lock, O_RDWR, before, &lock_stat));
    if (!lock.ok() && errno == ENOENT)
      lock.Reset(OpenLock(names.lock, O_RDWR | O_CREAT | O_EXCL, before, &lock_stat));
    if (!lock.ok() && errno == EEXIST) lock.Reset(OpenLock(names.lock, O_RDWR, before, &lock_stat));
    if (!lock.ok()) return false;
    held.Register(lock.get());
  }
  held.SetWords(LockWordsOf(names.lock, lock.get(), lock_stat, false, before));
  if (!held.Lock()) return false;
  // Real blocks for the words before anybody maps them: a full disk fails here.
  if (!held.words()) {
    held.SetWords(LockWordsOf(names.lock, lock.get(), lock_stat, true, before));
    if (!held.words() && !AllocateSideFile(lock.get(), sizeof(std::uint64_t))) return false;
  }

  DocPtr current;
  Stamp old;
  if (!Snapshot(path, true, &current, &old)) return false;
  if (old.exists) FitLockMode(lock.get(), old.mode);

  std::string updated;
  switch (ApplyProfileEdit(edit, current, &updated)) {
    case ini::Edit::kRefused:
      return false;
    case ini::Edit::kUnchanged:
      // The file already holds what is asked, but the writer that renamed it there may
      // have died, or failed its folder sync, before the rename was on the disk: the
      // folder is synced before this write too is reported done.
      return !old.exists || !folder_sync.load(std::memory_order_relaxed) ||
             SyncDirectory(names.dir);
    case ini::Edit::kChanged:
      break;
  }

  ::unlink(names.temp.c_str());
  Fd temp(::open(names.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!temp.ok()) return false;
  bool ok = WriteAll(temp.get(), updated);
  const mode_t mode = old.exists ? old.mode & 07777 : NewFileMode(temp.get(), names.dir);
  ok = ok && ::fchmod(temp.get(), mode) == 0;
  // A new file's lock opens to its other writers before the file appears: once it is
  // there, any of them may come for the lock.
  if (ok && !old.exists) FitLockMode(lock.get(), mode);
  ok = ok && ::fdatasync(temp.get()) == 0;
  ok = temp.Close() && ok;
  ok = ok && ::rename(names.temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(names.temp.c_str());
    return false;
  }
  // Readers compare the file too; a counter that cannot be moved costs them nothing
  // but a stat.
  if (held.words())
    held.words()->Add(kGenerationWord, 1);
  else
    BumpGeneration(lock.get());
  // The rename is on the disk once the folder is synced; only then is the write done.
  // A new file's folder may itself be new, made by a writer that died before its
  // parent was synced: that parent is synced too (once per new file).
  const bool durable =
      !folder_sync.load(std::memory_order_relaxed) ||
      (SyncDirectory(names.dir) && (old.exists || SyncDirectory(FolderOf(names.dir))));

  // The copy this process held is dropped rather than replaced by a parse of the new
  // content: the old and the new parsed forms side by side would cost twice the file's
  // proportion, and the next read checks the file again anyway (it is young).
  {
    std::lock_guard<std::mutex> guard(CacheMutex());
    const auto it = Cache().find(given);
    if (it != Cache().end()) {
      it->second.loaded = false;
      it->second.doc.reset();
    }
  }
  return durable;
}

}  // namespace

void SetProfileLockWaitForTesting(int milliseconds) {
  lock_wait_ms.store(milliseconds > 0 ? milliseconds : kLockWaitMs);
}

void SetProfileDurableForTesting(bool durable) {
  folder_sync.store(durable);
}

ProfileCallScope::ProfileCallScope() noexcept {
  if (scope_depth++ == 0) scope_checked = false;
}

ProfileCallScope::~ProfileCallScope() {
  assert(scope_depth > 0);
  --scope_depth;
}

bool ReadProfileFile(const std::string& path, ProfileDocument* doc) {
  return Snapshot(path, false, doc, nullptr);
}

bool EditProfileFile(const std::string& path, ProfileCreation creates, const ProfileEdit& edit) {
  return Modify(path, creates, edit);
}

void ForgetProfileFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(CacheMutex());
  Cache().erase(path);
}

}  // namespace cslib::port
