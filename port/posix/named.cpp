// Named objects on POSIX shared memory (the tmpfs at /dev/shm). Every holder keeps the
// object's file open with a shared flock; a dead holder's flock goes with it. Opening
// and closing run under one exclusive flock on the directory itself, so that deciding
// "create, open, or start afresh over a file nobody holds" and removing the file of the
// last holder never interleave, and exactly one opener is told it created the object.
// Only regular files of the calling user that nobody else may write are taken for
// objects; their blocks are allocated before they are mapped. A forked child takes a
// hold of its own on every object it inherits. The mutex is a lock of our own on a
// futex word inside such an object.
#include "port/named.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "port/posix/fd.h"
#include "port/posix/named_lock.h"
#include "port/posix/procstat.h"

namespace cslib::port {
namespace {

constexpr char kDirectory[] = "/dev/shm";
// Objects are private to their owner, as the system's default security would have it.
constexpr mode_t kMode = 0600;
// How long an open or close waits for the namespace guard. Others hold it for a few
// system calls; only a foreign program that holds the directory's flock keeps it
// longer, and that must not stall us for ever.
constexpr long kGuardWaitNs = 10'000'000'000;

// The header every object's file starts with, ahead of the caller's bytes. Kept to a
// cache line, so that the data starts aligned and apart from the header's words.
struct ObjectHeader {
  std::atomic<std::uint32_t> ready;  // 0 until the creator marks it; a futex word
  std::uint32_t reserved;
  std::atomic<std::uint64_t> creator;  // OwnerIdentity of the creating thread; 0: given up
};
constexpr std::size_t kHeaderSize = 64;
static_assert(sizeof(ObjectHeader) <= kHeaderSize);

ObjectHeader* HeaderOf(void* base) {
  return static_cast<ObjectHeader*>(base);
}

int Flock(int fd, int operation) {
  int r;
  do {
    r = flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

void SleepNs(long ns) {
  timespec t{ns / 1'000'000'000, ns % 1'000'000'000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// True when nobody holds the object open through fd's file (its shared flocks are all
// gone). Takes the exclusive flock on fd in passing and keeps it.
bool NobodyHolds(int fd) {
  return Flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Whether st is a file this process may take for one of its objects: a regular file
// of the calling user, one link only (no name elsewhere that it would write through),
// that no other user may write.
bool IsOurs(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes the files of objects whose holders all died. Run once per process, so that
// what a killed last holder left behind does not outlive the next user of named objects.
void SweepAbandoned(int dir) {
  const int scan = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR* d = fdopendir(scan);
  if (!d) {
    close(scan);
    return;
  }
  while (dirent* entry = readdir(d)) {
    if (std::strncmp(entry->d_name, kSharedObjectFilePrefix.data(),
                     kSharedObjectFilePrefix.size()) != 0)
      continue;
    Fd fd(openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // Only what an opener would take for an object: anything else is left as it is.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !IsOurs(st)) continue;
    if (NobodyHolds(fd.get())) unlinkat(dir, entry->d_name, 0);
  }
  closedir(d);
}

// The namespace guard, held for the whole of one open or one close. A new descriptor
// each time, so that threads of one process exclude each other as processes do. The
// wait for it is bounded (kGuardWaitNs); after that, ok() is false.
class Guard {
 public:
  Guard() noexcept : dir_(open(kDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (dir_.get() >= 0 && !Take()) dir_.Reset();
    static std::atomic<bool> swept{false};
    if (dir_.get() >= 0 && !swept.exchange(true)) SweepAbandoned(dir_.get());
  }
  bool ok() const { return dir_.get() >= 0; }
  int dir() const { return dir_.get(); }

 private:
  bool Take() noexcept {
    long waited = 0;
    long sleep_ns = 20'000;
    for (;;) {
      if (Flock(dir_.get(), LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK || waited >= kGuardWaitNs) return false;
      SleepNs(sleep_ns);
      waited += sleep_ns;
      sleep_ns = std::min(2 * sleep_ns, 10'000'000L);
    }
  }

  Fd dir_;  // closing it drops the flock
};

bool SameFile(int fd, int dir, const char* file) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dir, file, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens an existing object file for use: never through a link, never waiting on a FIFO
// or a device, and only when it is one of ours. -1 with errno ENOENT when there is
// none; -1 with another errno when the name is taken by something else.
int OpenExisting(int dir, const char* file) {
  struct stat before;
  if (fstatat(dir, file, &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!IsOurs(before)) {
    errno = EPERM;
    return -1;
  }
  Fd fd(openat(dir, file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0) return -1;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!IsOurs(st) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    errno = EPERM;
    return -1;
  }
  return fd.Release();
}

// Gives a file its blocks, so that touching the mapping never meets a full file system
// (which would be SIGBUS); false with errno set when there is no room.
bool Allocate(int fd, std::size_t size) {
  int error;
  do {
    error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (error == EINTR);
  errno = error;
  return error == 0;
}

// Sleeps while the word holds expected, at most ns; the wait's errno, 0 when woken.
int FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, long ns) {
  timespec timeout{ns / 1'000'000'000, ns % 1'000'000'000};
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, &timeout,
                 nullptr, 0) == 0
             ? 0
             : errno;
}

void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr,
          0);
}

// A waiter looks at the owner each time it has slept this long, doubling to the longest:
// how soon a dead owner is found, against how often a live one is looked up.
constexpr long kFirstCheckNs = 1'000'000;
constexpr long kLongestCheckNs = 64'000'000;

bool OwnerGone(std::uint32_t thread, std::uint64_t recorded) noexcept;

}  // namespace

// Every object open in this process, so that a forked child can take its own holds.
struct SharedObjectRegistry {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static SharedObject*& Head() {
    static SharedObject* head = nullptr;
    return head;
  }

  static void Add(SharedObject* object) noexcept {
    object->holder_pid_ = getpid();
    std::lock_guard<std::mutex> lock(Mutex());
    object->next_ = Head();
    if (Head()) Head()->prev_ = object;
    Head() = object;
  }
  static void Remove(SharedObject* object) noexcept {
    std::lock_guard<std::mutex> lock(Mutex());
    if (object->prev_)
      object->prev_->next_ = object->next_;
    else if (Head() == object)
      Head() = object->next_;
    if (object->next_) object->next_->prev_ = object->prev_;
    object->prev_ = object->next_ = nullptr;
  }

  // The list is kept still across the fork, so that the child finds it whole.
  static void Prepare() {
    Mutex().lock();
    for (SharedObject* object = Head(); object; object = object->next_) object->HoldForChild();
  }
  static void Parent() {
    for (SharedObject* object = Head(); object; object = object->next_) {
      if (object->child_fd_ >= 0) close(object->child_fd_);
      object->child_fd_ = -1;
    }
    Mutex().unlock();
  }
  static void Child() {
    for (SharedObject* object = Head(); object; object = object->next_) object->TakeChildHold();
    Mutex().unlock();
  }
};

namespace {
// Registered when the library is loaded, never in a first call: a once-only
// initialisation in progress in another thread when a thread forks stays in progress in
// the child for ever. Should the registration fail, a child's copies stay the parent's
// holds, which Close tells by the process id.
[[maybe_unused]] const bool registry_fork_handlers =
    pthread_atfork(SharedObjectRegistry::Prepare, SharedObjectRegistry::Parent,
                   SharedObjectRegistry::Child) == 0;
}  // namespace

std::string SharedObjectDirectory() {
  return kDirectory;
}

std::unique_ptr<SharedObject> SharedObject::Open(std::string_view name, std::size_t size,
                                                 bool* created, Prepare prepare,
                                                 Ready ready) noexcept {
  *created = false;
  if (size == 0 || size > SIZE_MAX - kHeaderSize) return nullptr;
  const std::size_t total = kHeaderSize + size;
  std::unique_ptr<SharedObject> object(new (std::nothrow) SharedObject);
  if (!object) return nullptr;
  try {
    object->name_.assign(name);
    object->file_ = SharedObjectFileName(name);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const char* file = object->file_.c_str();
  const std::uint64_t me = CurrentThreadIdentity();

  bool fresh = false;
  {
    Guard guard;
    if (!guard.ok()) return nullptr;

    Fd fd(OpenExisting(guard.dir(), file));
    if (fd.get() >= 0) {
      struct stat st;
      if (NobodyHolds(fd.get())) {
        // Its holders all died: it is gone, whatever its file still holds.
        unlinkat(guard.dir(), file, 0);
        fd.Reset();
      } else if (Flock(fd.get(), LOCK_SH | LOCK_NB) != 0 || fstat(fd.get(), &st) != 0 ||
                 static_cast<unsigned long long>(st.st_size) < total ||
                 !Allocate(fd.get(), total)) {
        return nullptr;
      }
    } else if (errno != ENOENT) {
      return nullptr;
    }

    if (fd.get() < 0) {
      fd.Reset(openat(guard.dir(), file,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kMode));
      if (fd.get() < 0) return nullptr;
      fresh = true;
      if (Flock(fd.get(), LOCK_SH | LOCK_NB) != 0 || !Allocate(fd.get(), total)) {
        unlinkat(guard.dir(), file, 0);
        return nullptr;
      }
    }

    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
      if (fresh) unlinkat(guard.dir(), file, 0);
      return nullptr;
    }
    object->base_ = base;
    object->mapped_ = total;
    object->data_ = static_cast<char*>(base) + kHeaderSize;
    object->size_ = size;
    object->fd_ = fd.Release();
    if (fresh) {
      ObjectHeader* header = HeaderOf(base);
      if (prepare && !prepare(object->data_)) {
        unlinkat(guard.dir(), file, 0);
        munmap(base, total);
        close(object->fd_);
        object->fd_ = -1;
        return nullptr;
      }
      header->creator.store(me, std::memory_order_relaxed);
      const bool at_once = ready == Ready::kAtOnce;
      header->ready.store(at_once ? 1 : 0, std::memory_order_release);
      object->creating_ = !at_once;
    }
    SharedObjectRegistry::Add(object.get());
  }

  if (!fresh) {
    // Out of the guard: waiting for another process's initializer must not hold up the
    // opening and closing of every other object.
    ObjectHeader* header = HeaderOf(object->base_);
    long sleep_ns = kFirstCheckNs;
    while (header->ready.load(std::memory_order_acquire) == 0) {
      std::uint64_t creator = header->creator.load(std::memory_order_acquire);
      // The creator's own thread, from inside its initializer: it sees what it made so far.
      if (creator == me) break;
      if (creator == 0 || OwnerGone(static_cast<std::uint32_t>(creator >> 32), creator)) {
        if (!header->creator.compare_exchange_strong(creator, me, std::memory_order_acq_rel))
          continue;
        // The creation was given up half done: start it again, from zeros.
        std::memset(object->data_, 0, size);
        object->creating_ = true;
        fresh = true;
        break;
      }
      const int error = FutexWait(&header->ready, 0, sleep_ns);
      if (error == ETIMEDOUT) sleep_ns = std::min(2 * sleep_ns, kLongestCheckNs);
    }
  }
  *created = fresh;
  return object;
}

SharedObject::~SharedObject() {
  Close();
}

void SharedObject::MarkReady() noexcept {
  if (!creating_) return;
  creating_ = false;
  ObjectHeader* header = HeaderOf(base_);
  header->ready.store(1, std::memory_order_release);
  FutexWake(&header->ready, INT32_MAX);
}

// Across a fork: the inherited descriptor would share the parent's open file, and with
// it the parent's flock. A second open file with a shared flock of its own, made before
// the fork and kept only by the child, makes the child a holder in its own right from
// its first instant: its close can neither remove the object under the parent nor trade
// the parent's hold for an exclusive one, and the parent's close leaves it alive.
void SharedObject::HoldForChild() noexcept {
  if (fd_ < 0) return;
  char path[40];
  const int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return;
  Fd fd(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  struct stat mine, held;
  if (fd.get() >= 0 && fstat(fd.get(), &mine) == 0 && fstat(fd_, &held) == 0 &&
      mine.st_dev == held.st_dev && mine.st_ino == held.st_ino &&
      Flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
    child_fd_ = fd.Release();
}

void SharedObject::TakeChildHold() noexcept {
  creating_ = false;          // the creating thread is not in the child
  if (child_fd_ < 0) return;  // without one, the copy stays the parent's hold
  if (dup3(child_fd_, fd_, O_CLOEXEC) >= 0) holder_pid_ = getpid();
  close(child_fd_);
  child_fd_ = -1;
}

bool SharedObject::Close() noexcept {
  if (fd_ < 0) return true;
  SharedObjectRegistry::Remove(this);
  if (creating_) {
    // Handed over: a waiting opener finds the creator gone and creates it afresh.
    creating_ = false;
    ObjectHeader* header = HeaderOf(base_);
    header->creator.store(0, std::memory_order_release);
    FutexWake(&header->ready, INT32_MAX);
  }
  bool ok = munmap(base_, mapped_) == 0;
  base_ = data_ = nullptr;
  if (holder_pid_ != getpid()) {
    // The hold is the parent's: only the descriptor is ours to give back.
  } else if (Guard guard; guard.ok()) {
    // Trading the shared flock for the exclusive one drops it first; that is harmless
    // here, as every other opener and closer waits for the guard.
    if (NobodyHolds(fd_) && SameFile(fd_, guard.dir(), file_.c_str()))
      ok = unlinkat(guard.dir(), file_.c_str(), 0) == 0 && ok;
  } else {
    ok = false;  // the file stays; the next opener finds it unheld and starts afresh
  }
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  return ok;
}

// ---- NamedMutex
//
// The lock is a futex word in the shared object. Taking a free lock is one
// compare-and-swap of the caller's thread id into the word, giving it back one
// exchange; the owner counts its nesting beside the word. The kernel keeps no record
// of the owner for us, so its waiters find a dead one: they sleep with a timeout and,
// whenever it runs out, look the owner up in /proc.

namespace {

using State = NamedLockState;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the lock's words are shared between processes and the futex word is 32 bits");

struct ThreadSelf {
  std::uint32_t id = 0;  // 0 until learnt in this thread, and again in a forked child
  std::uint64_t identity = 0;
};
// Read on every lock and unlock: the initial-exec model makes that one load, not a
// call, in the shared library too (16 bytes of the static TLS kept for such use).
__attribute__((tls_model("initial-exec"))) thread_local ThreadSelf self;
// How many forks this process is from the one that loaded the library. A lock a handle
// recorded under another count was taken by a thread of an ancestor: in a forked
// child's copy of the handle that lock is the parent's, never the child's.
std::atomic<std::uint32_t> fork_generation{0};
void ForgetSelfInChild() {
  self = ThreadSelf{};
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}
// Registered when the library is loaded, as the registry's handlers are.
const bool self_forgotten_in_children = pthread_atfork(nullptr, nullptr, ForgetSelfInChild) == 0;

std::uint32_t ForkGeneration() noexcept {
  return fork_generation.load(std::memory_order_relaxed);
}

// True when /proc is mounted and shows our own pid namespace, so that the thread ids
// the lock keeps mean the same there.
bool ProcIsOurs() noexcept {
  char link[32], pid[32];
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  const int length = std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof pid) return false;
  return std::strcmp(pid, link) == 0;
}

// True when the thread that holds the word has ended: no such thread, a zombie, or a
// later thread that got its id (recorded holds the owner's identity, when it got to
// write it).
bool OwnerGone(std::uint32_t thread, std::uint64_t recorded) noexcept {
  if (thread == 0) return true;  // no owner in the word at all
  ProcStat st;
  const ProcStatResult stat = ProcIsOurs() ? ReadProcStat(thread, &st) : ProcStatResult::kUnknown;
  if (stat == ProcStatResult::kGone) return true;
  if (stat == ProcStatResult::kUnknown) {
    // Without /proc, existence is all that can be told; a zombie passes for alive.
    return kill(static_cast<pid_t>(thread), 0) != 0 && errno == ESRCH;
  }
  if (st.state == 'Z' || st.state == 'X' || st.state == 'x') return true;
  const std::uint32_t recorded_start = static_cast<std::uint32_t>(recorded);
  return recorded >> 32 == thread && recorded_start != 0 &&
         recorded_start != static_cast<std::uint32_t>(st.start_time);
}

[[gnu::noinline]] ThreadSelf LearnSelf() noexcept {
  ThreadSelf me;
  me.id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  ProcStat st;
  me.identity = OwnerIdentity(
      me.id, ProcIsOurs() && ReadProcStat(me.id, &st) == ProcStatResult::kRead ? st.start_time : 0);
  // A forked child's thread is a new thread: it must learn itself afresh. Should the
  // handler not be registered, nothing is kept and every call learns again.
  if (self_forgotten_in_children) self = me;
  return me;
}

inline ThreadSelf Self() noexcept {
  return self.id != 0 ? self : LearnSelf();
}

NamedMutex::Locked Take(State* s, const ThreadSelf& me, NamedMutex::Locked how) {
  s->owner.store(me.identity, std::memory_order_relaxed);
  s->depth.store(1, std::memory_order_relaxed);
  return how;
}

// Kept out of line, so that the uncontended path in Lock stays a few instructions.
[[gnu::noinline]] NamedMutex::Locked LockContended(State* s, const ThreadSelf& me) {
  long sleep_ns = kFirstCheckNs;
  for (;;) {
    std::uint32_t word = s->word.load(std::memory_order_relaxed);
    if (word == 0) {
      // Others may still sleep on the word: keep the flag, so that our release wakes one.
      if (s->word.compare_exchange_weak(word, me.id | State::kWaiters, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return Take(s, me, NamedMutex::Locked::kYes);
      continue;
    }
    if (!(word & State::kWaiters)) {
      if (!s->word.compare_exchange_weak(word, word | State::kWaiters, std::memory_order_relaxed,
                                         std::memory_order_relaxed))
        continue;
      word |= State::kWaiters;
    }
    const int error = FutexWait(&s->word, word, sleep_ns);
    if (error == ETIMEDOUT) {
      sleep_ns = std::min(2 * sleep_ns, kLongestCheckNs);
      std::uint32_t held = s->word.load(std::memory_order_acquire);
      const std::uint32_t thread = held & State::kThreadMask;
      if (held == 0) continue;
      // While we wait, a word holding our own id was left by a dead thread that had it
      // before us: our own acquisitions never get here.
      const bool gone =
          thread == me.id || OwnerGone(thread, s->owner.load(std::memory_order_acquire));
      // Should the word have changed since it was looked at, the verdict is void.
      if (gone &&
          s->word.compare_exchange_strong(held, me.id | State::kWaiters, std::memory_order_acquire,
                                          std::memory_order_relaxed))
        return Take(s, me, NamedMutex::Locked::kAbandoned);
    } else if (error != 0 && error != EAGAIN && error != EINTR) {
      return NamedMutex::Locked::kFailed;
    }
  }
}

bool InitLock(void* memory) {
  auto* s = new (memory) State{};
  s->magic = State::kMagic;
  return true;
}

std::unique_ptr<SharedObject> OpenMutexObject(std::string_view name) noexcept {
  bool created = false;
  std::unique_ptr<SharedObject> object =
      SharedObject::Open(name, sizeof(State), &created, InitLock);
  // An object of that name that is not such a lock is left alone.
  if (object && static_cast<const State*>(object->data())->magic != State::kMagic) return nullptr;
  return object;
}

}  // namespace

std::uint32_t CurrentThreadId() {
  return Self().id;
}

std::uint64_t CurrentThreadIdentity() {
  return Self().identity;
}

NamedMutex::NamedMutex(std::unique_ptr<SharedObject> object) noexcept
    : object_(std::move(object)), mutex_(object_->data()) {}

NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name) noexcept {
  std::unique_ptr<SharedObject> object = OpenMutexObject(name);
  if (!object) return nullptr;
  return std::unique_ptr<NamedMutex>(new (std::nothrow) NamedMutex(std::move(object)));
}

std::unique_ptr<NamedMutex> NamedMutex::Reopen() const noexcept {
  return Open(object_->name());
}

NamedMutex::Locked NamedMutex::Lock() noexcept {
  auto* s = static_cast<State*>(mutex_);
  const ThreadSelf me = Self();
  std::uint32_t word = 0;
  if (s->word.compare_exchange_strong(word, me.id, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    last_locker_ = me.identity;
    locker_generation_ = ForkGeneration();
    return Take(s, me, Locked::kYes);
  }
  // The word may hold our id for a dead thread that had it before us; the identity
  // beside it, written by every owner once it holds the word, tells the two apart.
  if ((word & State::kThreadMask) == me.id &&
      s->owner.load(std::memory_order_relaxed) == me.identity) {
    const std::uint32_t depth = s->depth.load(std::memory_order_relaxed);
    if (depth == UINT32_MAX) return Locked::kFailed;
    s->depth.store(depth + 1, std::memory_order_relaxed);
    last_locker_ = me.identity;
    locker_generation_ = ForkGeneration();
    return Locked::kYes;
  }
  const Locked locked = LockContended(s, me);
  if (locked != Locked::kFailed) {
    last_locker_ = me.identity;
    locker_generation_ = ForkGeneration();
  }
  return locked;
}

bool NamedMutex::Unlock() noexcept {
  auto* s = static_cast<State*>(mutex_);
  const ThreadSelf me = Self();
  if ((s->word.load(std::memory_order_relaxed) & State::kThreadMask) != me.id ||
      s->owner.load(std::memory_order_relaxed) != me.identity)
    return false;
  const std::uint32_t depth = s->depth.load(std::memory_order_relaxed);
  if (depth > 1) {
    s->depth.store(depth - 1, std::memory_order_relaxed);
    return true;
  }
  // Cleared before the word, so that no later owner's word is read with this identity.
  s->owner.store(0, std::memory_order_relaxed);
  if (s->word.exchange(0, std::memory_order_release) & State::kWaiters) FutexWake(&s->word, 1);
  return true;
}

bool NamedMutex::Close() noexcept {
  return object_->Close();
}

bool NamedMutex::LastLockerHolds() const noexcept {
  if (last_locker_ == 0 || locker_generation_ != ForkGeneration()) return false;
  if (last_locker_ == Self().identity) {
    // The calling thread: it holds the mutex when the word names it.
    const auto* s = static_cast<const State*>(mutex_);
    return (s->word.load(std::memory_order_relaxed) & State::kThreadMask) ==
               static_cast<std::uint32_t>(last_locker_ >> 32) &&
           s->owner.load(std::memory_order_relaxed) == last_locker_;
  }
  const auto* s = static_cast<const State*>(mutex_);
  if (s->owner.load(std::memory_order_acquire) != last_locker_) return false;
  return !OwnerGone(static_cast<std::uint32_t>(last_locker_ >> 32), last_locker_);
}

}  // namespace cslib::port
