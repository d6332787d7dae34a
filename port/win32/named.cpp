// Named objects on the system's own: memory is a named section on the paging file, which
// the system keeps while any process holds a handle to it and drops with the last one
// (a dead process's handles close with it); the mutex is a named system mutex, whose
// owner dying gives the next waiter WAIT_ABANDONED. Creating and preparing an object
// runs under one machine-wide guard mutex, so that no opener sees it half made.
//
// Where objects live: a printer driver's parts run in the spooler (session 0, the system
// account) and in each user's session, so every object, the guard too, is named in the
// Global\ namespace that all sessions share, with a security descriptor that lets the
// system account and interactive users (no one else) use it. A caller that may not
// create a global object (a section needs SeCreateGlobalPrivilege, which programs in a
// user's session usually lack) opens the global object of that name when one exists;
// only when none does is the object made in the caller's session namespace, where it
// is shared with that session's programs alone. A global object the caller may not
// open is a failure, never a reason to make a second object of the same name.
#include "port/named.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "port/threadslot.h"
#include "port/win32/system_mutex.h"

namespace cslib::port {
namespace {

// The guard's name holds a blank, which no object's name keeps unescaped, so no object's
// mutex can be the guard.
constexpr char kGuardName[] = "cslib guard";
// How long an open waits for the guard: others hold it for a few system calls and a
// creator's prepare, which must not block; this keeps a stuck one from stalling us.
constexpr DWORD kGuardWaitMs = 10'000;

std::atomic<bool> global_creation_refused{false};  // a test's stand-in for a missing right

// The longest name given to the system: the longest object file name, a namespace prefix
// and its terminator. Names are passed wide, as the narrow calls refuse names longer
// than MAX_PATH, and object file names are ASCII.
constexpr std::size_t kMaxSystemName = 300;
constexpr char kGlobalPrefix[] = "Global\\";

class SystemName {
 public:
  SystemName(bool global, std::string_view name) noexcept {
    std::size_t n = 0;
    if (global)
      for (const char* p = kGlobalPrefix; *p; ++p) text_[n++] = static_cast<wchar_t>(*p);
    ok_ = name.size() < kMaxSystemName - n;
    for (std::size_t i = 0; ok_ && i < name.size(); ++i)
      text_[n++] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    text_[ok_ ? n : 0] = L'\0';
  }
  bool ok() const noexcept { return ok_; }
  const wchar_t* get() const noexcept { return text_; }

 private:
  wchar_t text_[kMaxSystemName];
  bool ok_ = false;
};

// The security descriptor every object is made with: full use for the system account,
// use (not deletion, nor a change of owner or rights) for interactive users and for the
// creator's own account. Built in the caller's frame; it needs no memory of the
// system's.
class ObjectSecurity {
 public:
  ObjectSecurity() noexcept {
    DWORD system_size = sizeof system_, interactive_size = sizeof interactive_;
    constexpr DWORD kUse = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
    ok_ = CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &system_size) &&
          CreateWellKnownSid(WinInteractiveSid, nullptr, interactive_, &interactive_size) &&
          LearnUser() && InitializeAcl(reinterpret_cast<ACL*>(acl_), sizeof acl_, ACL_REVISION) &&
          AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, GENERIC_ALL, system_) &&
          AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, kUse, interactive_) &&
          AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, kUse,
                              reinterpret_cast<TOKEN_USER*>(user_)->User.Sid) &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_), FALSE);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ObjectSecurity(const ObjectSecurity&) = delete;
  ObjectSecurity& operator=(const ObjectSecurity&) = delete;
  // Null when the descriptor could not be built: the caller fails rather than make an
  // object with the default security, which other sessions could not open.
  SECURITY_ATTRIBUTES* get() noexcept { return ok_ ? &attributes_ : nullptr; }

 private:
  // The caller's own account, which keeps the use of what it made from a logon that is
  // not interactive (a scheduled task, a service or a remote shell run as that user).
  bool LearnUser() noexcept {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    const BOOL asked = GetTokenInformation(token, TokenUser, user_, sizeof user_, &size);
    CloseHandle(token);
    return asked != FALSE;
  }

  alignas(DWORD) BYTE system_[SECURITY_MAX_SID_SIZE];
  alignas(DWORD) BYTE interactive_[SECURITY_MAX_SID_SIZE];
  alignas(void*) BYTE user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(DWORD) BYTE acl_[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

// What creating or opening an object by name gave.
struct Made {
  HANDLE handle = nullptr;
  bool existed = false;  // an object of that name was there already
};

// Creates the object called name, or opens the existing one, by the rule at the top of
// this file. create(name, security) and open(name) are the system's calls for its kind.
template <class Create, class Open>
Made CreateOrOpen(std::string_view name, Create create, Open open) noexcept {
  Made made;
  ObjectSecurity security;
  if (!security.get()) return made;
  const SystemName global(true, name);
  if (!global.ok()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return made;
  }
  if (global_creation_refused.load(std::memory_order_relaxed)) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    made.handle = create(global.get(), security.get());
    if (made.handle) {
      made.existed = GetLastError() == ERROR_ALREADY_EXISTS;
      return made;
    }
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return made;
  made.handle = open(global.get());
  if (made.handle) {
    made.existed = true;
    return made;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return made;
  const SystemName local(false, name);
  made.handle = create(local.get(), security.get());
  if (made.handle) made.existed = GetLastError() == ERROR_ALREADY_EXISTS;
  return made;
}

Made CreateOrOpenMutex(std::string_view name) noexcept {
  return CreateOrOpen(
      name,
      [](const wchar_t* system_name, SECURITY_ATTRIBUTES* security) {
        return CreateMutexW(security, FALSE, system_name);
      },
      [](const wchar_t* system_name) {
        return OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, system_name);
      });
}

}  // namespace

HANDLE CreateOrOpenSystemMutex(std::string_view name) noexcept {
  return CreateOrOpenMutex(name).handle;
}

namespace {

// The header ahead of the caller's bytes in every section. Kept to a cache line, so
// that the data starts aligned and apart from the header's words.
struct ObjectHeader {
  std::atomic<std::uint32_t> ready;  // 0 until the creator marks it
  std::uint32_t reserved;
  std::atomic<std::uint64_t> creator;  // identity of the creating thread; 0: given up
  std::uint64_t size;                  // the caller's bytes, as the creator asked
};
constexpr std::size_t kHeaderSize = 64;
static_assert(sizeof(ObjectHeader) <= kHeaderSize);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the header's words are shared between processes");

ObjectHeader* HeaderOf(void* base) {
  return static_cast<ObjectHeader*>(base);
}

// A thread as another process can check it later: its id, and the low bits of its
// creation time, which tell it from a later thread that got the same id.
std::uint64_t ThreadIdentity(DWORD id, HANDLE thread) {
  FILETIME created, exited, kernel, user;
  const std::uint32_t start =
      GetThreadTimes(thread, &created, &exited, &kernel, &user) ? created.dwLowDateTime : 0;
  return std::uint64_t{id} << 32 | start;
}

// Each thread's creation time bits, learnt on its first lock (0: not yet, or none to be
// had: then asked each time).
ThreadSlot thread_starts;

std::uint64_t CurrentThreadIdentity() noexcept {
  const DWORD id = GetCurrentThreadId();
  const auto known = reinterpret_cast<std::uintptr_t>(thread_starts.Get());
  if (known != 0) return std::uint64_t{id} << 32 | static_cast<std::uint32_t>(known);
  // The pseudo handle needs no closing.
  const std::uint64_t identity = ThreadIdentity(id, GetCurrentThread());
  const auto start = static_cast<std::uint32_t>(identity);
  if (start != 0) thread_starts.Set(reinterpret_cast<void*>(std::uintptr_t{start}));
  return identity;
}

// True when the thread recorded as identity has ended: no such thread, one that has
// exited, or a later thread that got its id. A thread we may not look at counts as alive.
bool ThreadGone(std::uint64_t identity) noexcept {
  if (identity == 0) return true;
  const auto id = static_cast<DWORD>(identity >> 32);
  HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!thread) return GetLastError() == ERROR_INVALID_PARAMETER;
  bool gone = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  const auto start = static_cast<std::uint32_t>(identity);
  if (!gone && start != 0) gone = ThreadIdentity(id, thread) != identity;
  CloseHandle(thread);
  return gone;
}

// A handle closed at the end of its scope.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) noexcept : h_(h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const noexcept { return h_; }
  HANDLE Release() noexcept {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_;
};

// The guard, held for the creation and preparing of one object. A thread that died
// holding it leaves it abandoned: that is no harm, as a creation it left half done
// died with its process's handles.
class Guard {
 public:
  Guard() noexcept : mutex_(CreateOrOpenMutex(kGuardName).handle) {
    if (!mutex_.get()) return;
    const DWORD waited = WaitForSingleObject(mutex_.get(), kGuardWaitMs);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~Guard() {
    if (held_) ReleaseMutex(mutex_.get());
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool ok() const noexcept { return held_; }

 private:
  Handle mutex_;
  bool held_ = false;
};

// A waiter looks at the creator each time it has slept this long, doubling to the
// longest: how soon a dead creator is found, against how often a live one is looked up.
constexpr DWORD kFirstCheckMs = 1;
constexpr DWORD kLongestCheckMs = 64;

}  // namespace

void RefuseGlobalObjectCreation(bool refused) noexcept {
  global_creation_refused.store(refused, std::memory_order_relaxed);
}

std::string SharedObjectDirectory() {
  return std::string();  // the system's object namespace, not a directory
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
  const std::uint64_t me = CurrentThreadIdentity();

  bool fresh = false;
  {
    Guard guard;
    if (!guard.ok()) return nullptr;
    const auto wide = static_cast<std::uint64_t>(total);
    // A section on the paging file is committed whole when made: touching it later
    // never meets an exhausted paging file. A name taken by another kind of object
    // fails here.
    const Made made = CreateOrOpen(
        object->file_,
        [wide](const wchar_t* system_name, SECURITY_ATTRIBUTES* security) {
          return CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE,
                                    static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide),
                                    system_name);
        },
        [](const wchar_t* system_name) {
          return OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, system_name);
        });
    Handle section(made.handle);
    if (!section.get()) return nullptr;
    fresh = !made.existed;
    void* base = MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!base) return nullptr;
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(base, &region, sizeof region) != sizeof region || region.RegionSize < total ||
        (!fresh && HeaderOf(base)->size < size)) {
      UnmapViewOfFile(base);
      return nullptr;
    }
    object->base_ = base;
    object->mapped_ = total;
    object->data_ = static_cast<char*>(base) + kHeaderSize;
    object->size_ = size;
    if (fresh) {
      ObjectHeader* header = HeaderOf(base);
      header->size = size;
      if (prepare && !prepare(object->data_)) {
        // Nobody else can hold it yet (the guard kept them out): closing ends it.
        UnmapViewOfFile(base);
        return nullptr;
      }
      header->creator.store(me, std::memory_order_relaxed);
      const bool at_once = ready == Ready::kAtOnce;
      header->ready.store(at_once ? 1 : 0, std::memory_order_release);
      object->creating_ = !at_once;
    }
    object->section_ = section.Release();
  }

  if (!fresh) {
    // Out of the guard: waiting for another process's initializer must not hold up the
    // opening of every other object.
    ObjectHeader* header = HeaderOf(object->base_);
    DWORD sleep_ms = kFirstCheckMs;
    while (header->ready.load(std::memory_order_acquire) == 0) {
      std::uint64_t creator = header->creator.load(std::memory_order_acquire);
      // The creator's own thread, from inside its initializer: it sees what it made so far.
      if (creator == me) break;
      if (creator == 0 || ThreadGone(creator)) {
        if (!header->creator.compare_exchange_strong(creator, me, std::memory_order_acq_rel))
          continue;
        // The creation was given up half done: start it again, from zeros.
        std::memset(object->data_, 0, size);
        object->creating_ = true;
        fresh = true;
        break;
      }
      Sleep(sleep_ms);
      sleep_ms = std::min(2 * sleep_ms, kLongestCheckMs);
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
  HeaderOf(base_)->ready.store(1, std::memory_order_release);
}

bool SharedObject::Close() noexcept {
  if (!section_) return true;
  if (creating_) {
    // Handed over: a waiting opener finds the creator gone and creates it afresh.
    creating_ = false;
    HeaderOf(base_)->creator.store(0, std::memory_order_release);
  }
  bool ok = UnmapViewOfFile(base_) != 0;
  base_ = data_ = nullptr;
  ok = CloseHandle(section_) != 0 && ok;
  section_ = nullptr;
  return ok;
}

// ---- NamedMutex
//
// The system mutex does the locking, nesting and abandonment. Beside it, in a shared
// object of the mutex's name, the owner records who it is and how deep it is nested,
// so that a handle can tell whether the thread that last locked through it still owns
// the mutex, which the system does not tell.

namespace {

struct LockRecord {
  static constexpr std::uint32_t kMagic = 0x4E4D5857u;
  std::uint32_t magic;
  std::uint32_t depth;               // the owner's acquisitions; only the owner touches it
  std::atomic<std::uint64_t> owner;  // identity of the owner once it holds; 0 when free
};

bool InitRecord(void* memory) {
  auto* record = new (memory) LockRecord{};
  record->magic = LockRecord::kMagic;
  return true;
}

// The system mutex's name: the object's name with a mark no object name has, since
// sections and mutexes share one namespace.
std::string SystemMutexName(const std::string& object_name) {
  std::string name = SharedObjectFileName(object_name);
  name[kSharedObjectFilePrefix.size() - 1] = ':';
  return name;
}

}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedObject> object) noexcept
    : object_(std::move(object)), mutex_(object_->data()) {}

NamedMutex::~NamedMutex() {
  Close();
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name) noexcept {
  bool created = false;
  std::unique_ptr<SharedObject> object =
      SharedObject::Open(name, sizeof(LockRecord), &created, InitRecord);
  // An object of that name that is not such a lock is left alone.
  if (!object || static_cast<const LockRecord*>(object->data())->magic != LockRecord::kMagic)
    return nullptr;
  HANDLE system = nullptr;
  try {
    system = CreateOrOpenMutex(SystemMutexName(object->name())).handle;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!system) return nullptr;
  std::unique_ptr<NamedMutex> mutex(new (std::nothrow) NamedMutex(std::move(object)));
  if (!mutex) {
    CloseHandle(system);
    return nullptr;
  }
  mutex->system_mutex_ = system;
  return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Reopen() const noexcept {
  return Open(object_->name());
}

NamedMutex::Locked NamedMutex::Lock() noexcept {
  if (!system_mutex_) return Locked::kFailed;
  auto* record = static_cast<LockRecord*>(mutex_);
  const std::uint64_t me = CurrentThreadIdentity();
  const DWORD waited = WaitForSingleObject(system_mutex_, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return Locked::kFailed;
  last_locker_ = me;
  if (waited == WAIT_OBJECT_0 && record->owner.load(std::memory_order_relaxed) == me) {
    ++record->depth;
    return Locked::kYes;
  }
  record->depth = 1;
  record->owner.store(me, std::memory_order_release);
  return waited == WAIT_ABANDONED ? Locked::kAbandoned : Locked::kYes;
}

bool NamedMutex::Unlock() noexcept {
  if (!system_mutex_) return false;
  auto* record = static_cast<LockRecord*>(mutex_);
  if (record->owner.load(std::memory_order_relaxed) != CurrentThreadIdentity()) return false;
  assert(record->depth > 0);
  if (record->depth > 1) {
    --record->depth;
  } else {
    // Cleared before the release, so that no later owner's hold is read as ours.
    record->depth = 0;
    record->owner.store(0, std::memory_order_release);
  }
  return ReleaseMutex(system_mutex_) != 0;
}

bool NamedMutex::Close() noexcept {
  bool ok = true;
  if (system_mutex_) {
    ok = CloseHandle(system_mutex_) != 0;
    system_mutex_ = nullptr;
  }
  return object_->Close() && ok;
}

bool NamedMutex::LastLockerHolds() const noexcept {
  if (last_locker_ == 0 || !object_->data()) return false;
  const auto* record = static_cast<const LockRecord*>(mutex_);
  if (record->owner.load(std::memory_order_acquire) != last_locker_) return false;
  return last_locker_ == CurrentThreadIdentity() || !ThreadGone(last_locker_);
}

}  // namespace cslib::port
