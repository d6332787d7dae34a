// Named objects shared between processes: the mechanism under the named mutex and the
// shared blocks (creation, lifetime, dead holders, file names, full disks, files that
// are not ours, fork), and the named mutex.
#include "port/named.h"

#include <cslib.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "port/posix/named_lock.h"
#endif
#include "support/allocfail.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

#ifndef _WIN32
using cslib::port::NamedLockState;
using cslib::port::OwnerIdentity;
#endif
using cslib::port::NamedMutex;
using cslib::port::SharedObject;
using cslib::port::SharedObjectFileName;
using cstest::Child;
using cstest::UniqueName;

using cstest::Signal;
using cstest::Watchdog;

std::unique_ptr<SharedObject> OpenObject(const std::string& name, std::size_t size, bool* created) {
  return SharedObject::Open(name, size, created);
}

// Runs body in a child process that the watchdog kills after a generous time; its
// exit status (128 + the signal when one ended it).
#ifndef _WIN32
int InChild(const std::function<int()>& body) {
  Child child(body);
  Watchdog watchdog(child.pid(), 60);
  return child.Wait();
}

std::string PathOf(const std::string& objectName) {
  return cslib::port::SharedObjectDirectory() + "/" + SharedObjectFileName(objectName);
}
#endif

// The caller's bytes of the shared object called name, opened again in a child (and
// kept open to its end); null when it cannot be opened.
template <class T>
T* Reopened(const std::string& name, std::size_t size) {
  bool created = false;
  static std::vector<std::unique_ptr<SharedObject>> kept;
  kept.push_back(OpenObject(name, size, &created));
  return kept.back() ? static_cast<T*>(kept.back()->data()) : nullptr;
}

// Waits until the process is ended from outside.
[[noreturn]] void WaitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

constexpr int kSkip = 77;

long Zero(CSSharedMemBlock*, unsigned char*) {
  return 0;
}  // a child's status: what the test needs is not allowed here

TEST(SharedObjectName, EscapedOrHashedNeverCut) {
  EXPECT_EQ(SharedObjectFileName("SHRMEM_cfg-1.x"), "cslib.SHRMEM_cfg-1.x");
  EXPECT_EQ(SharedObjectFileName("a/b c%~\xff"), "cslib.a%2Fb%20c%25%7E%FF");
  EXPECT_NE(SharedObjectFileName("/"), SharedObjectFileName("%2F"));

  // Names that escape to more than a file name holds: same head, different ends.
  const std::string head(100, '/');
  const std::string a = SharedObjectFileName(head + "a");
  const std::string b = SharedObjectFileName(head + "b");
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 255u);
  EXPECT_EQ(a.size() - a.find('~'), 65u);
  EXPECT_EQ(a, SharedObjectFileName(head + "a"));
  // SHA-256 of a known text, so the hash is the real one and stays stable.
  const std::string abc = SharedObjectFileName(std::string(300, 'x'));
  EXPECT_EQ(abc.substr(abc.find('~') + 1),
            "0D4E2CA9E9CBCED7A7A5380EB29E1A3783B9B6D0DB72DE36A1051038E1C1FBC7");
}

TEST(SharedObject, LivesWhileHeldAndStartsAfreshAfterwards) {
  const std::string name = UniqueName("obj");
  bool created = false;
  auto first = OpenObject(name, 64, &created);
  ASSERT_TRUE(first);
  EXPECT_TRUE(created);
  static_cast<char*>(first->data())[10] = 7;

  auto second = OpenObject(name, 64, &created);
  ASSERT_TRUE(second);
  EXPECT_FALSE(created);
  EXPECT_EQ(static_cast<char*>(second->data())[10], 7);
  EXPECT_FALSE(OpenObject(name, 65, &created)) << "an existing object is not grown";

  EXPECT_TRUE(first->Close());
  EXPECT_EQ(cstest::SharedObjectFiles(name).size(), 1u);
  EXPECT_EQ(static_cast<char*>(second->data())[10], 7);
  EXPECT_TRUE(second->Close());
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());

  auto third = OpenObject(name, 64, &created);
  ASSERT_TRUE(third);
  EXPECT_TRUE(created);
  EXPECT_EQ(static_cast<char*>(third->data())[10], 0);
  third.reset();
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

// args: the object's name, the tally's name, how many race.
CSTEST_CHILD_BODY(RacingOpener) {
  auto* arrived = Reopened<std::atomic<int>>(args.at(1), 2 * sizeof(std::atomic<int>));
  if (!arrived) return 3;
  auto* creators = arrived + 1;
  bool mine = false;
  auto object = OpenObject(args.at(0), 16, &mine);
  if (!object) return 1;
  if (mine) ++*creators;
  ++*arrived;
  // Everyone holds the object at once before anyone lets go.
  while (arrived->load() < std::stoi(args.at(2))) std::this_thread::yield();
  return 0;
}

TEST(SharedObject, ExactlyOneOfManyRacingOpenersCreates) {
  const std::string name = UniqueName("race");
  const std::string tally = UniqueName("tally");
  constexpr int kChildren = 6;
  bool created = false;
  auto counters = OpenObject(tally, 2 * sizeof(std::atomic<int>), &created);
  ASSERT_TRUE(counters);
  auto* arrived = static_cast<std::atomic<int>*>(counters->data());
  auto* creators = arrived + 1;

  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>(
        "RacingOpener", cstest::ChildArgs{name, tally, std::to_string(kChildren)}));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(creators->load(), 1);
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

// args: the object's name, the Signal to send once it is written.
CSTEST_CHILD_BODY(WritingHolder) {
  bool created = false;
  auto object = OpenObject(args.at(0), 32, &created);
  if (!object) return 1;
  static_cast<char*>(object->data())[0] = 9;
  Signal::Send(args.at(1));
  WaitForTheEnd();
}

TEST(SharedObject, KilledLastHolderLeavesNothingAlive) {
  const std::string name = UniqueName("dead");
  Signal ready;
  Child holder("WritingHolder", {name, ready.Token()});
  ASSERT_TRUE(ready.Receive());
  holder.Kill();
  holder.Wait();

  bool created = false;
  auto object = OpenObject(name, 32, &created);
  ASSERT_TRUE(object);
  EXPECT_TRUE(created);
  EXPECT_EQ(static_cast<char*>(object->data())[0], 0);
  object.reset();
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

// ---- Full file systems, files that are not ours, other users, fork

// A named object whose memory cannot be had is a failure of the call that asked, never
// a SIGBUS on first touch. Run in a mount namespace of its own over a small tmpfs,
// filled to its last block.
TEST(SharedObject, FullFileSystemIsAFailureNotASignal) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: a full tmpfs; the paging file is committed when a section is made";
#else
  const std::string name = UniqueName("full");
  const int status = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256k") != 0)
      return kSkip;
    const int filler = open("/dev/shm/filler", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (filler < 0) return 1;
    const std::string page(4096, 'f');
    while (write(filler, page.data(), page.size()) > 0) {
    }
    while (write(filler, "f", 1) > 0) {
    }
    bool created = true;
    if (OpenObject(name, 64, &created) || created) return 2;
    CSMutex mutex(name.c_str());
    if (mutex.Aquire() != CSMutexErrSystem) return 3;
    unsigned long blockCreated = 7;
    CSSharedMemBlock noLock(
        name.c_str(), 64,
        [](CSSharedMemBlock*, unsigned char* d) -> long {
          d[0] = 1;
          return 0;
        },
        0, &blockCreated);
    if (noLock.Valid() != 0 || blockCreated != 0 || noLock.Lock()) return 4;

    // Room for the lock, not for the memory.
    struct stat st;
    if (fstat(filler, &st) != 0 || ftruncate(filler, st.st_size - 4096) != 0) return 5;
    CSSharedMemBlock noMemory(name.c_str(), 64 * 1024, nullptr, 0, &blockCreated);
    if (noMemory.Valid() != 0 || blockCreated != 0 || noMemory.Lock()) return 6;
    if (!cstest::SharedObjectFiles(name).empty()) return 7;  // nothing half made is left

    // With room again, everything works.
    if (ftruncate(filler, 0) != 0) return 8;
    CSSharedMemBlock fits(name.c_str(), 64 * 1024, nullptr, 0, &blockCreated);
    unsigned char* data = fits.Lock();
    if (blockCreated != 1 || !data) return 9;
    data[64 * 1024 - 1] = 1;
    if (fits.Unlock() != 1) return 10;

    // Full again: objects that exist still open, with their blocks already theirs.
    while (write(filler, page.data(), page.size()) > 0) {
    }
    while (write(filler, "f", 1) > 0) {
    }
    CSSharedMemBlock again(name.c_str(), 64 * 1024, nullptr, 0, &blockCreated);
    data = again.Lock();
    if (blockCreated != 0 || again.Valid() != 1 || !data || data[64 * 1024 - 1] != 1) return 11;
    return again.Unlock() == 1 ? 0 : 12;
  });
  if (status == kSkip) GTEST_SKIP() << "no tmpfs could be mounted in a mount namespace of our own";
  EXPECT_EQ(status, 0);
#endif
}

// Whatever else sits under an object's file name (links, FIFOs, sockets, directories, a
// file others may write or with a second name) is refused with the call's failure
// code, without waiting and without a byte changed anywhere.
TEST(SharedObject, FilesThatAreNotOursAreRefusedUntouched) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: files planted in the objects' directory";
#else
  cstest::TempDir outside;
  // Beside the objects, so that a hard link to it can be made.
  const std::string target =
      cslib::port::SharedObjectDirectory() + "/" + UniqueName("outside-target");
  const std::string content = "outside bytes, left alone";
  struct Case {
    const char* what;
    std::function<bool(const std::string& path)> plant;
  } cases[] = {
      {"link to a file",
       [&](const std::string& p) { return symlink(target.c_str(), p.c_str()) == 0; }},
      {"dangling link",
       [&](const std::string& p) { return symlink(outside.File("none").c_str(), p.c_str()) == 0; }},
      {"hard link to a file",
       [&](const std::string& p) { return link(target.c_str(), p.c_str()) == 0; }},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
      {"socket",
       [](const std::string& p) {
         const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
         const bool ok = s >= 0 && p.size() < sizeof address.sun_path &&
                         bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         if (s >= 0) close(s);
         return ok;
       }},
      {"world-writable file",
       [&](const std::string& p) {
         cstest::WriteFile(p, std::string(128, '\0'));
         return chmod(p.c_str(), 0666) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cstest::WriteFile(target, content);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string name = UniqueName("pl");
    const std::string mutexFile = PathOf("SHRMUT_" + name);
    const std::string memoryFile = PathOf("SHRMEM_" + name);
    ASSERT_TRUE(c.plant(mutexFile));
    const int status = InChild([&] {
      CSMutex mutex(name.c_str());
      if (mutex.Aquire() != CSMutexErrSystem) return 1;
      unsigned long created = 7;
      CSSharedMemBlock block(name.c_str(), 64, nullptr, 0, &created);
      return block.Valid() == 0 && created == 0 && !block.Lock() ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    std::remove(mutexFile.c_str());
    rmdir(mutexFile.c_str());

    // The memory's name taken, the lock's free.
    ASSERT_TRUE(c.plant(memoryFile));
    EXPECT_EQ(InChild([&] {
                unsigned long created = 7;
                CSSharedMemBlock block(name.c_str(), 64, nullptr, 0, &created);
                return block.Valid() == 0 && created == 0 && !block.Lock() ? 0 : 1;
              }),
              0);
    struct stat st;
    EXPECT_EQ(lstat(memoryFile.c_str(), &st), 0) << "what was planted stays";
    std::remove(memoryFile.c_str());
    rmdir(memoryFile.c_str());
    EXPECT_EQ(cstest::ReadFile(target), content);
    EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
  }
  std::remove(target.c_str());
#endif
}

// Objects belong to their user: another user's object, even one made world-writable,
// is never opened or waited on, and is left as it was. Needs root, for the second user.
TEST(SharedObject, AnotherUsersObjectIsNeverOpened) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: file owners; the system's object security stands for it";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const uid_t other = 64000 + static_cast<uid_t>(getpid() % 1000);
  const std::string name = UniqueName("ou");
  Signal held;
  Signal done;
  bool created = false;
  auto verdict = OpenObject(UniqueName("ouv"), sizeof(int), &created);
  ASSERT_TRUE(verdict);
  auto* theirData = static_cast<std::atomic<int>*>(verdict->data());
  Child owner([&] {
    if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0) return 1;
    CSSharedMemBlock block(
        name.c_str(), 16,
        [](CSSharedMemBlock*, unsigned char* d) -> long {
          d[0] = 42;
          return 0;
        },
        0, nullptr);
    unsigned char* data = block.Lock();  // and keeps it
    if (!data) return 2;
    held.Send();
    done.Receive();
    theirData->store(data[0] == 42 ? 1 : 2);
    return 0;
  });
  ASSERT_TRUE(held.Receive());
  for (const char* prefix : {"SHRMUT_", "SHRMEM_"})
    ASSERT_EQ(chmod(PathOf(prefix + name).c_str(), 0666), 0);

  EXPECT_EQ(InChild([&] {
              CSMutex mutex(name.c_str());
              if (mutex.Aquire() != CSMutexErrSystem) return 1;
              unsigned long mine = 7;
              CSSharedMemBlock block(name.c_str(), 16, nullptr, 0, &mine);
              return block.Valid() == 0 && mine == 0 && !block.Lock() ? 0 : 2;
            }),
            0);
  done.Send();
  EXPECT_EQ(owner.Wait(), 0);
  EXPECT_EQ(theirData->load(), 1) << "their data untouched";
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
#endif
}

// A forked child holds what it inherited on its own: when it ends (running the
// destructors of the objects it inherited) the parent's objects stay whole, and when
// the parent lets go first, the child's hold keeps them alive.
TEST(SharedObject, ForkedChildHoldsInheritedObjectsOnItsOwn) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: fork";
#else
  const std::string name = UniqueName("fk");
  const std::string mutexName = name + "m";
  auto* mutex = new CSMutex(mutexName.c_str());
  auto* block = new CSSharedMemBlock(
      name.c_str(), 8,
      [](CSSharedMemBlock*, unsigned char* d) -> long {
        d[0] = 1;
        return 0;
      },
      0, nullptr);
  ASSERT_EQ(block->Valid(), 1);
  ASSERT_EQ(mutex->Aquire(), 0);

  EXPECT_EQ(InChild([&] {
              unsigned char* data = block->Lock();  // a lock of the child's own thread
              if (!data) return 1;
              data[1] = 2;
              if (block->Unlock() != 1) return 2;
              if (mutex->Release() != CSMutexErrSystem) return 3;  // the parent's thread owns it
              delete block;
              delete mutex;
              return 0;
            }),
            0);
  EXPECT_EQ(cstest::SharedObjectFiles(name).size(), 3u);
  // The next opener finds the very mutex the parent holds, and the same memory.
  bool created = true;
  auto lock = OpenObject("SHRMUT_" + mutexName, sizeof(NamedLockState), &created);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(created);
  EXPECT_EQ(static_cast<NamedLockState*>(lock->data())->word & NamedLockState::kThreadMask,
            cslib::port::CurrentThreadId());
  lock.reset();
  EXPECT_EQ(InChild([&] {
              unsigned long mine = 7;
              CSSharedMemBlock other(name.c_str(), 8, nullptr, 0, &mine);
              unsigned char* data = other.Lock();
              return mine == 0 && data && data[1] == 2 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(mutex->Release(), 0);

  // The parent lets go first; the child's own holds keep both alive until it ends.
  Signal keep;
  Child child([&] {
    keep.Receive();
    unsigned char* data = block->Lock();
    const bool same = data && data[1] == 2;
    block->Unlock();
    delete block;  // as exit() would run the destructor of an inherited global
    delete mutex;
    return same ? 0 : 1;
  });
  delete block;
  delete mutex;
  EXPECT_EQ(cstest::SharedObjectFiles(name).size(), 3u);
  keep.Send();
  {
    Watchdog watchdog(child.pid(), 60);
    EXPECT_EQ(child.Wait(), 0);
  }
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty()) << "gone with the child, its last holder";
#endif
}

// A creator that lets go before its object is ready hands the creation over: the
// opener that comes next creates it afresh, from zeros, and is told so.
TEST(SharedObject, CreationGivenUpGoesToTheNextOpener) {
  const std::string name = UniqueName("gu");
  bool created = false;
  auto creator = SharedObject::Open(name, 32, &created, nullptr, SharedObject::Ready::kWhenMarked);
  ASSERT_TRUE(creator && created);
  static_cast<char*>(creator->data())[3] = 5;
  std::promise<bool> openerCreated;
  std::thread opener([&] {
    bool mine = false;
    auto object = SharedObject::Open(name, 32, &mine, nullptr, SharedObject::Ready::kWhenMarked);
    const bool fresh = object && mine && static_cast<char*>(object->data())[3] == 0;
    if (object) object->MarkReady();
    openerCreated.set_value(fresh);
  });
  creator.reset();
  EXPECT_TRUE(openerCreated.get_future().get());
  opener.join();
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

// ---- The lock under the named mutex

// What owners that ended leave in the lock, forged: the next locker must find each
// one gone, take the lock over once, and start its own count afresh.
TEST(NamedLock, OwnersThatEndedAreFoundAndReplaced) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: forged states of the futex lock; the system finds dead owners itself";
#else
  const std::uint64_t me = cslib::port::CurrentThreadIdentity();
  const std::uint32_t myId = cslib::port::CurrentThreadId();

  Child reaped([] { return 0; });
  reaped.Wait();
  const auto reapedId = static_cast<std::uint32_t>(reaped.pid());
  bool created = false;
  auto told = OpenObject(UniqueName("lkz"), sizeof(std::uint64_t), &created);
  ASSERT_TRUE(told);
  auto* zombieIdentity = static_cast<std::atomic<std::uint64_t>*>(told->data());
  Signal ready;
  Child zombie([&] {
    zombieIdentity->store(cslib::port::CurrentThreadIdentity());
    ready.Send();
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.Receive());
  zombie.Kill(SIGKILL);  // not reaped until the end of the test
  const auto zombieId = static_cast<std::uint32_t>(zombie.pid());

  // A live thread, for an owner whose id it got after the owner ended.
  std::promise<void> finish;
  std::promise<std::uint64_t> identity;
  std::thread live([&] {
    identity.set_value(cslib::port::CurrentThreadIdentity());
    finish.get_future().wait();
  });
  const std::uint64_t liveIdentity = identity.get_future().get();
  const auto liveId = static_cast<std::uint32_t>(liveIdentity >> 32);

  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint64_t owner;
  } cases[] = {
      {"thread gone", reapedId, OwnerIdentity(reapedId, 4242)},
      {"gone before it wrote who it was", reapedId | NamedLockState::kWaiters, 0},
      {"process ended, not reaped", zombieId, zombieIdentity->load()},
      {"id now held by a later thread", liveId, liveIdentity ^ 1},
      {"our own id, held by a thread before us", myId, me ^ 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("lk");
    auto lock = NamedMutex::Open(name);
    ASSERT_TRUE(lock);
    created = true;
    auto raw = SharedObject::Open(name, sizeof(NamedLockState), &created);
    ASSERT_TRUE(raw);
    ASSERT_FALSE(created);
    auto* state = static_cast<NamedLockState*>(raw->data());
    state->word = c.word;
    state->owner = c.owner;
    state->depth = 5;

    EXPECT_FALSE(lock->Unlock()) << "the caller does not own it";
    EXPECT_EQ(lock->Lock(), NamedMutex::Locked::kAbandoned);
    EXPECT_EQ(state->word & NamedLockState::kThreadMask, myId);
    EXPECT_TRUE(lock->Unlock());
    EXPECT_FALSE(lock->Unlock()) << "one unlock undoes the takeover, whatever was nested";
    EXPECT_EQ(state->word, 0u);
    EXPECT_EQ(lock->Lock(), NamedMutex::Locked::kYes);
    EXPECT_TRUE(lock->Unlock());
  }
  finish.set_value();
  live.join();
#endif
}

// An object of the name that some other code made is not taken for a lock.
TEST(NamedLock, ObjectThatIsNoLockIsNotOpened) {
  const std::string name = UniqueName("ln");
  bool created = false;
  auto other = OpenObject(name, 64, &created);
  ASSERT_TRUE(other && created);
  EXPECT_FALSE(NamedMutex::Open(name));
  other.reset();
  EXPECT_TRUE(NamedMutex::Open(name)) << "gone with its last holder";
}

// Whatever a mutex is called, holding it never holds up the opening of other objects,
// even for a name that reads like something the system layer keeps for itself.
TEST(NamedLock, AHeldMutexHoldsUpNoOtherOpen) {
  for (const char* held : {"guard", " guard", "cslib guard", "cslib:guard"}) {
    SCOPED_TRACE(held);
    auto lock = NamedMutex::Open(held);
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->Lock(), NamedMutex::Locked::kYes);
    std::thread([] {
      bool created = false;
      EXPECT_TRUE(OpenObject(UniqueName("ho"), 8, &created));
      EXPECT_TRUE(NamedMutex::Open(UniqueName("hm")));
    }).join();
    EXPECT_TRUE(lock->Unlock());
  }
}

TEST(NamedLock, ThreadThatEndsHoldingItAbandonsIt) {
  auto lock = NamedMutex::Open(UniqueName("lt"));
  ASSERT_TRUE(lock);
  std::thread([&] { EXPECT_EQ(lock->Lock(), NamedMutex::Locked::kYes); }).join();
  EXPECT_FALSE(lock->Unlock());
  EXPECT_EQ(lock->Lock(), NamedMutex::Locked::kAbandoned);
  EXPECT_TRUE(lock->Unlock());
}

// A waiter looks its owner up every time its sleep runs out; a live owner that holds
// the lock through many such looks, from a thread other than its process's first,
// must keep it.
// args: the lock's name, the shared flag's name, the Signal to send once it holds.
CSTEST_CHILD_BODY(SlowOwner) {
  auto* released = Reopened<std::atomic<int>>(args.at(1), sizeof(int));
  auto lock = NamedMutex::Open(args.at(0));
  if (!lock || !released) return 1;
  bool ok = false;
  std::thread owner([&] {
    const bool locked = lock->Lock() == NamedMutex::Locked::kYes;
    Signal::Send(args.at(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released->store(1);
    ok = locked && lock->Unlock();
  });
  owner.join();
  return ok ? 0 : 2;
}

// args: the lock's name, the shared flag's name.
CSTEST_CHILD_BODY(WaiterAfterRelease) {
  auto* released = Reopened<std::atomic<int>>(args.at(1), sizeof(int));
  auto lock = NamedMutex::Open(args.at(0));
  return lock && released && lock->Lock() == NamedMutex::Locked::kYes && released->load() == 1 &&
                 lock->Unlock()
             ? 0
             : 1;
}

TEST(NamedLock, LiveOwnerKeepsItWhileWaitersLookItUp) {
  const std::string name = UniqueName("ll");
  const std::string flag = UniqueName("lls");
  bool created = false;
  auto shared = OpenObject(flag, sizeof(int), &created);
  ASSERT_TRUE(shared);
  auto* released = static_cast<std::atomic<int>*>(shared->data());
  Signal held;
  Child holder("SlowOwner", {name, flag, held.Token()});
  ASSERT_TRUE(held.Receive());
  Child waiter("WaiterAfterRelease", {name, flag});
  auto lock = NamedMutex::Open(name);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->Lock(), NamedMutex::Locked::kYes);
  EXPECT_EQ(released->load(), 1);
  EXPECT_TRUE(lock->Unlock());
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(waiter.Wait(), 0);
}

// ---- CSMutex

#ifdef _WIN32
// Where the system finds an object: in every session's namespace, or in this session's.
bool SectionIn(bool global, const std::string& name) {
  const std::string full = (global ? "Global\\" : "") + SharedObjectFileName(name);
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, full.c_str());
  if (section) CloseHandle(section);
  return section != nullptr;
}
bool MutexIn(bool global, const std::string& name) {
  std::string full = (global ? "Global\\" : "") + SharedObjectFileName(name);
  full[full.find('.')] = ':';
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, full.c_str());
  if (mutex) CloseHandle(mutex);
  return mutex != nullptr;
}

// Acts, while it lives, as a caller that may not create global objects.
struct GlobalCreationRefused {
  GlobalCreationRefused() { cslib::port::RefuseGlobalObjectCreation(true); }
  ~GlobalCreationRefused() { cslib::port::RefuseGlobalObjectCreation(false); }
};

// The spooler's part and a user's program meet on one object only in the global
// namespace: objects are made there, and in the caller's session only by a caller that
// may not create global objects, when no global one of the name exists yet.
TEST(NamedObjects, GlobalFirstThenAnExistingGlobalThenTheSession) {
  const std::string made = UniqueName("g");
  bool created = false;
  auto global = OpenObject(made, 16, &created);
  ASSERT_TRUE(global && created);
  static_cast<char*>(global->data())[3] = 9;
  auto lock = NamedMutex::Open(made + "m");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(SectionIn(true, made));
  EXPECT_FALSE(SectionIn(false, made));
  EXPECT_TRUE(MutexIn(true, made + "m"));

  GlobalCreationRefused refused;
  auto joined = OpenObject(made, 16, &created);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(created) << "the existing global object is opened";
  EXPECT_EQ(static_cast<char*>(joined->data())[3], 9);
  EXPECT_FALSE(SectionIn(false, made));

  const std::string local = UniqueName("s");
  auto own = OpenObject(local, 16, &created);
  ASSERT_TRUE(own && created);
  static_cast<char*>(own->data())[5] = 4;
  EXPECT_FALSE(SectionIn(true, local));
  EXPECT_TRUE(SectionIn(false, local));
  auto again = OpenObject(local, 16, &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);
  EXPECT_EQ(static_cast<char*>(again->data())[5], 4);

  // The mutex and the guard that serialises creation follow the same rule.
  CSMutex mutex(local.c_str());
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Release(), 0);
  auto sessionLock = NamedMutex::Open(local + "m");
  ASSERT_TRUE(sessionLock);
  EXPECT_FALSE(MutexIn(true, local + "m"));
  EXPECT_TRUE(MutexIn(false, local + "m"));
  EXPECT_EQ(sessionLock->Lock(), NamedMutex::Locked::kYes);
  EXPECT_TRUE(sessionLock->Unlock());
}

// Who may use an object: the system account, interactive users and the creator's own
// account (also from a logon that is not interactive), and no one else.
TEST(NamedObjects, UsableBySystemInteractiveUsersAndTheCreatorOnly) {
  const std::string name = UniqueName("acl");
  auto lock = NamedMutex::Open(name);
  ASSERT_TRUE(lock);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  alignas(void*) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  const PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;

  // The same account without the interactive group, as a scheduled task has it.
  BYTE interactive[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof interactive;
  ASSERT_TRUE(CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &sid_size));
  SID_AND_ATTRIBUTES disabled{interactive, 0};
  HANDLE batch = nullptr;
  ASSERT_TRUE(CreateRestrictedToken(token, 0, 1, &disabled, 0, nullptr, 0, nullptr, &batch));
  CloseHandle(token);
  ASSERT_TRUE(ImpersonateLoggedOnUser(batch));
  auto same_user = NamedMutex::Open(name);
  const bool locked = same_user && same_user->Lock() == NamedMutex::Locked::kYes;
  if (locked) same_user->Unlock();
  same_user.reset();
  RevertToSelf();
  CloseHandle(batch);
  EXPECT_TRUE(locked) << "the creator's account without the interactive group";

  std::string full = "Global\\" + SharedObjectFileName(name);
  full[full.find('.')] = ':';
  HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, full.c_str());
  ASSERT_TRUE(mutex) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  CloseHandle(mutex);
  ASSERT_TRUE(dacl);
  std::vector<WELL_KNOWN_SID_TYPE> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid))
      granted.push_back(WinLocalSystemSid);
    else if (IsWellKnownSid(sid, WinInteractiveSid))
      granted.push_back(WinInteractiveSid);
    else if (EqualSid(sid, me))
      granted.push_back(WinCreatorOwnerSid);  // stands for the creator's account here
    else
      ADD_FAILURE() << "access granted to another account or group";
  }
  LocalFree(descriptor);
  EXPECT_EQ(granted, (std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinInteractiveSid,
                                                       WinCreatorOwnerSid}));
}
#endif

TEST(Mutex, RecursionCountsAndCodesInOneThread) {
  const std::string name = UniqueName("mx");
  CSMutex mutex(name.c_str());
  EXPECT_EQ(mutex.Release(), CSMutexErrSystem) << "never acquired";
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Release(), CSMutexStillHeld);
  EXPECT_EQ(mutex.Release(), 0);
  EXPECT_EQ(mutex.Release(), CSMutexErrSystem);
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Release(), 0);

  // Another object of the same thread keeps its own count: it cannot release what
  // the first acquired.
  CSMutex other(name.c_str());
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(other.Release(), CSMutexErrSystem);
  EXPECT_EQ(other.Aquire(), 0);
  EXPECT_EQ(other.Release(), 0);
  EXPECT_EQ(mutex.Release(), 0);
}

TEST(Mutex, NamesThatCannotBeUsedGiveNoMutex) {
  const std::string base = UniqueName("n") + std::string(120, 'x');
  const std::string fits = base.substr(0, 120);
  const std::string longer = base.substr(0, 121);
  struct Case {
    const char* what;
    const char* name;
    long expected;
  } cases[] = {
      {"120 characters", fits.c_str(), 0},
      {"121 characters", longer.c_str(), CSMutexErrSystem},
      {"null", nullptr, CSMutexErrSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSMutex mutex(c.name);
    EXPECT_EQ(mutex.Aquire(), c.expected);
    EXPECT_EQ(mutex.Release(), c.expected == 0 ? 0 : CSMutexErrSystem);
  }
  EXPECT_TRUE(cstest::SharedObjectFiles(fits.substr(0, 20)).empty());
}

TEST(Mutex, OwnedByTheThreadThatAcquired) {
  const std::string name = UniqueName("mt");
  CSMutex mutex(name.c_str());
  ASSERT_EQ(mutex.Aquire(), 0);
  long fromOtherThread = 0;
  std::thread([&] { fromOtherThread = mutex.Release(); }).join();
  EXPECT_EQ(fromOtherThread, CSMutexErrSystem);
  EXPECT_EQ(mutex.Release(), 0);
}

// A thread that ends holding the mutex takes its acquisitions with it: the object
// counts none of them, answers Release by what really happens, and its destruction
// closes and removes the mutex.
TEST(Mutex, AcquisitionsOfAnEndedThreadAreNotCounted) {
  const std::string name = UniqueName("me");
  {
    CSMutex mutex(name.c_str());
    std::thread([&] { EXPECT_EQ(mutex.Aquire(), 0); }).join();
    EXPECT_EQ(mutex.Release(), CSMutexErrSystem) << "nothing live to release";
    EXPECT_EQ(mutex.Aquire(), CSMutexErrSystem) << "abandoned, reported as before";
    EXPECT_EQ(mutex.Aquire(), 0);
    EXPECT_EQ(mutex.Release(), 0) << "released for real, nothing remains";
    std::thread([&] { EXPECT_EQ(mutex.Aquire(), 0); }).join();
  }
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());

  // A live holder in another thread keeps its count.
  CSMutex mutex(name.c_str());
  std::promise<void> acquired, finish;
  std::thread holder([&] {
    EXPECT_EQ(mutex.Aquire(), 0);
    acquired.set_value();
    finish.get_future().wait();
    EXPECT_EQ(mutex.Release(), 0);
  });
  acquired.get_future().wait();
  EXPECT_EQ(mutex.Release(), CSMutexErrSystem);
  finish.set_value();
  holder.join();
}

// Allocation failing at every step of a mutex's and a shared block's life: each call
// either works or gives its failure code; nothing throws, nothing is left behind.
TEST(NamedObjects, FailedAllocationsAreResultCodes) {
  const std::string name = UniqueName("af");
  bool mutexDone = false, blockDone = false;
  for (long n = 0; n < 1000 && !(mutexDone && blockDone); ++n) {
    long aquired, released, copyAquired, copyReleased, valid, locked, freed;
    {
      cstest::FailingAllocations failing(n);
      CSMutex mutex(name.c_str());
      aquired = mutex.Aquire();
      released = mutex.Release();
      CSMutex copy(mutex);
      copyAquired = copy.Aquire();
      copyReleased = copy.Release();
      CSSharedMemBlock block(name.c_str(), 16, Zero, 0, nullptr);
      valid = block.Valid();
      unsigned char* data = block.Lock();
      locked = data ? block.Unlock() : -1;
      freed = block.Free();
    }
    SCOPED_TRACE(n);
    EXPECT_TRUE((aquired == 0 && released == 0) ||
                (aquired == CSMutexErrSystem && released == CSMutexErrSystem));
    EXPECT_TRUE((copyAquired == 0 && copyReleased == 0) ||
                (copyAquired == CSMutexErrSystem && copyReleased == CSMutexErrSystem));
    EXPECT_TRUE((valid == 1 && locked == 1) || (valid == 0 && locked == -1));
    EXPECT_EQ(freed, 0);
    mutexDone = mutexDone || (aquired == 0 && copyAquired == 0);
    blockDone = blockDone || valid == 1;
    EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
  }
  EXPECT_TRUE(mutexDone && blockDone);
}

// Rounds of the mutex args[0], each counted in the shared pair args[1] (inside, total)
// with a read and a later write, so that a second holder shows as a lost update;
// args[2] rounds, nested args[3] deep.
int CountUnderTheMutex(const cstest::ChildArgs& args) {
  int* inside = Reopened<int>(args.at(1), 2 * sizeof(int));
  if (!inside) return 4;
  int* total = inside + 1;
  const int rounds = std::stoi(args.at(2));
  const int depth = std::stoi(args.at(3));
  CSMutex mutex(args.at(0).c_str());
  for (int round = 0; round < rounds; ++round) {
    for (int d = 0; d < depth; ++d)
      if (mutex.Aquire() != 0) return 1;
    if (__atomic_fetch_add(inside, 1, __ATOMIC_SEQ_CST) != 0) return 2;
    const int seen = *total;
    std::this_thread::yield();
    *total = seen + 1;
    __atomic_fetch_sub(inside, 1, __ATOMIC_SEQ_CST);
    for (int d = depth; d > 0; --d)
      if (mutex.Release() != (d > 1 ? CSMutexStillHeld : 0)) return 3;
  }
  return 0;
}

CSTEST_CHILD_BODY(Counter) {
  return CountUnderTheMutex(args);
}

// Counter in args[4] threads of its own.
CSTEST_CHILD_BODY(ThreadedCounter) {
  const int threads = std::stoi(args.at(4));
  std::vector<int> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back(
        [&, t] { results[static_cast<std::size_t>(t)] = CountUnderTheMutex(args); });
  for (auto& thread : running) thread.join();
  for (int result : results)
    if (result != 0) return result;
  return 0;
}

TEST(Mutex, ProcessesNeverHoldItTogether) {
  const std::string name = UniqueName("mp");
  const std::string state = UniqueName("mps");
  constexpr int kChildren = 3, kRounds = 300;
  bool created = false;
  auto shared = OpenObject(state, 2 * sizeof(int), &created);
  ASSERT_TRUE(shared);
  int* inside = static_cast<int*>(shared->data());
  int* total = inside + 1;

  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>(
        "Counter", cstest::ChildArgs{name, state, std::to_string(kRounds), "1"}));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(*total, kChildren * kRounds);
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

// args: the mutex's name, the Signal to send once it holds it (twice over).
CSTEST_CHILD_BODY(MutexHolder) {
  CSMutex mine(args.at(0).c_str());
  if (mine.Aquire() != 0 || mine.Aquire() != 0) return 1;
  Signal::Send(args.at(1));
  WaitForTheEnd();
}

// args: the mutex's name; acquires and releases it once.
CSTEST_CHILD_BODY(MutexUser) {
  CSMutex theirs(args.at(0).c_str());
  return theirs.Aquire() == 0 && theirs.Release() == 0 ? 0 : 1;
}

TEST(Mutex, HolderKilledWhileHoldingReleasesTheWaiter) {
  const std::string name = UniqueName("mk");
  CSMutex mutex(name.c_str());
  Signal held;
  Child holder("MutexHolder", {name, held.Token()});
  ASSERT_TRUE(held.Receive());

  long waited = 1;
  std::thread waiter([&] { waited = mutex.Aquire(); });
  holder.Kill();
  holder.Wait();
  waiter.join();
  // The abandoned wait reports failure and leaves the mutex free, not owned by a
  // thread with nothing to release.
  EXPECT_EQ(waited, CSMutexErrSystem);
  EXPECT_EQ(mutex.Release(), CSMutexErrSystem);
  Child other("MutexUser", {name});
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Release(), 0);
}

TEST(Mutex, DestroyingAHoldingObjectGivesItsAcquisitionsBack) {
  const std::string name = UniqueName("md");
  {
    CSMutex mutex(name.c_str());
    ASSERT_EQ(mutex.Aquire(), 0);
    ASSERT_EQ(mutex.Aquire(), 0);
  }
  CSMutex keep(name.c_str());  // keeps the object alive across the child
  Child other("MutexUser", {name});
  EXPECT_EQ(other.Wait(), 0);
}

TEST(Mutex, CopiesAreSeparateHoldersOfOneMutex) {
  const std::string name = UniqueName("mc");
  auto* original = new CSMutex(name.c_str());
  ASSERT_EQ(original->Aquire(), 0);
  CSMutex copy(*original);
  EXPECT_EQ(copy.Release(), CSMutexErrSystem) << "the copy holds none of the acquisitions";
  EXPECT_EQ(copy.Aquire(), 0);
  EXPECT_EQ(copy.Release(), 0);
  EXPECT_EQ(original->Release(), 0);
  delete original;

  CSMutex assigned(UniqueName("other").c_str());
  assigned = copy;
  EXPECT_EQ(assigned.Aquire(), 0);
  EXPECT_EQ(copy.Aquire(), 0);  // same mutex, same thread: nests
  EXPECT_EQ(copy.Release(), 0);
  EXPECT_EQ(assigned.Release(), 0);
  EXPECT_EQ(cstest::SharedObjectFiles(name).size(), 1u);
}

// A forked child's copy of a mutex its parent holds counts none of the parent's
// acquisitions: once the parent lets go, the child's Aquire and Release pair up as in
// any other holder, and its destruction closes the mutex.
TEST(Mutex, ForkedChildCountsNoneOfItsParentsAcquisitions) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: fork";
#else
  const std::string name = UniqueName("mf");
  auto* mutex = new CSMutex(name.c_str());
  ASSERT_EQ(mutex->Aquire(), 0);
  bool created = true;
  auto lock = OpenObject("SHRMUT_" + name, sizeof(NamedLockState), &created);
  ASSERT_TRUE(lock);
  const auto* state = static_cast<NamedLockState*>(lock->data());

  Child child([&] {
    if (mutex->Release() != CSMutexErrSystem) return 1;  // the parent's thread owns it
    // Begun while the parent still holds it, so the wait hands the mutex over.
    const long acquired = mutex->Aquire();
    const long released = mutex->Release();
    if (acquired != 0) return 2;
    if (released != 0) return 3;
    delete mutex;
    return 0;
  });
  Watchdog watchdog(child.pid(), 60);
  // Released only once the child waits for it (the waiters flag is set by a waiter);
  // a child that never gets there ends by the watchdog, and the look-ups stop.
  for (int looks = 0; !(state->word.load() & NamedLockState::kWaiters) && looks < 60'000; ++looks)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(mutex->Release(), 0);
  EXPECT_EQ(child.Wait(), 0);
  delete mutex;
  lock.reset();
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
#endif
}

// Threads of several processes hand the mutex over under load, each nesting it once.
TEST(Mutex, NestedHandoverBetweenThreadsOfProcesses) {
  const std::string name = UniqueName("mh");
  constexpr int kProcesses = 2, kThreads = 2, kRounds = 200;
  const std::string state = UniqueName("mhs");
  bool created = false;
  auto shared = OpenObject(state, 2 * sizeof(int), &created);
  ASSERT_TRUE(shared);
  int* inside = static_cast<int*>(shared->data());
  int* total = inside + 1;

  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<Child>(
        "ThreadedCounter",
        cstest::ChildArgs{name, state, std::to_string(kRounds), "2", std::to_string(kThreads)}));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(*total, kProcesses * kThreads * kRounds);
  EXPECT_TRUE(cstest::SharedObjectFiles(name).empty());
}

// The holder's process is killed while processes wait: exactly one of them is told the
// mutex was abandoned, and every one of them gets it afterwards.
// args: the mutex's name, the Signal to send once a second thread holds it.
CSTEST_CHILD_BODY(HolderInSecondThread) {
  CSMutex mine(args.at(0).c_str());
  // Held from a thread other than the first, which the kill ends all the same.
  std::thread([&] {
    if (mine.Aquire() == 0) Signal::Send(args.at(1));
    WaitForTheEnd();
  }).join();
  return 0;
}

// args: the mutex's name, the shared counters' name (waiting, abandoned, acquired).
CSTEST_CHILD_BODY(CountingWaiter) {
  auto* waiting = Reopened<std::atomic<int>>(args.at(1), 3 * sizeof(std::atomic<int>));
  if (!waiting) return 3;
  auto* abandoned = waiting + 1;
  auto* acquired = waiting + 2;
  CSMutex mutex(args.at(0).c_str());
  ++*waiting;
  long result = mutex.Aquire();
  if (result == CSMutexErrSystem) {
    ++*abandoned;
    result = mutex.Aquire();
  }
  if (result != 0) return 1;
  ++*acquired;
  return mutex.Release() == 0 ? 0 : 2;
}

TEST(Mutex, HolderKilledWhileSeveralWait) {
  const std::string name = UniqueName("mw");
  const std::string counters = UniqueName("mws");
  constexpr int kWaiters = 3;
  bool created = false;
  auto shared = OpenObject(counters, 3 * sizeof(std::atomic<int>), &created);
  ASSERT_TRUE(shared);
  auto* waiting = static_cast<std::atomic<int>*>(shared->data());
  auto* abandoned = waiting + 1;
  auto* acquired = waiting + 2;

  Signal held;
  Child holder("HolderInSecondThread", {name, held.Token()});
  ASSERT_TRUE(held.Receive());

  std::vector<std::unique_ptr<Child>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Child>("CountingWaiter", cstest::ChildArgs{name, counters}));
  }
  while (waiting->load() < kWaiters) std::this_thread::yield();
  holder.Kill();
  for (auto& waiter : waiters) EXPECT_EQ(waiter->Wait(), 0);
  EXPECT_EQ(abandoned->load(), 1);
  EXPECT_EQ(acquired->load(), kWaiters);
  holder.Wait();
}

}  // namespace
