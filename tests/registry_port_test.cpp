// The registry stand-in: keys, values, listing order, deletion, handles, databases per
// root, and sharing between threads and processes (a killed writer loses nothing).
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "port/registry.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

using namespace cslib::port;
using cstest::Child;
using cstest::ScopedEnv;

const RegHandle kMachine = RootHandle(kRegLocalMachine);
const RegHandle kUser = RootHandle(kRegCurrentUser);

// A handle closed at the end of the scope.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) CloseRegistryKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  RegHandle* out() { return &h_; }
  RegHandle get() const { return h_; }

 private:
  RegHandle h_ = nullptr;
};

long SetString(RegHandle key, const char* name, const std::string& text) {
  return SetRegistryValue(key, name, kRegSz, text.c_str(), text.size() + 1);
}

std::string GetString(RegHandle key, const char* name) {
  char buf[256] = {};
  unsigned long size = sizeof buf;
  unsigned long type = 0;
  if (QueryRegistryValue(key, name, &type, buf, &size) != kRegSuccess || type != kRegSz)
    return "<missing>";
  return std::string(buf);
}

std::vector<std::string> Subkeys(RegHandle key) {
  std::vector<std::string> names;
  char buf[256];
  for (unsigned long i = 0; EnumRegistrySubkey(key, i, buf, sizeof buf) == kRegSuccess; ++i)
    names.push_back(buf);
  return names;
}

class RegistryPort : public cstest::WinDirTest {};

TEST_F(RegistryPort, KeyNamesMatchWithoutCaseAndKeepTheirCase) {
  Key made, opened, missing;
  bool created = false;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Software\\Example", made.out(), &created), kRegSuccess);
  EXPECT_TRUE(created);
  Key again;
  ASSERT_EQ(CreateRegistryKey(kMachine, "SOFTWARE\\example", again.out(), &created), kRegSuccess);
  EXPECT_FALSE(created);
  ASSERT_EQ(SetString(made.get(), "v", "1"), kRegSuccess);
  ASSERT_EQ(OpenRegistryKey(kMachine, "software\\EXAMPLE", opened.out()), kRegSuccess);
  EXPECT_EQ(GetString(opened.get(), "V"), "1");
  EXPECT_EQ(Subkeys(kMachine), std::vector<std::string>{"Software"});

  EXPECT_EQ(OpenRegistryKey(kMachine, "Software\\Other", missing.out()), kRegFileNotFound);
  EXPECT_EQ(missing.get(), nullptr);
}

TEST_F(RegistryPort, PathSyntax) {
  Key base, deep;
  ASSERT_EQ(CreateRegistryKey(kMachine, "A\\B\\C\\D\\E", deep.out(), nullptr), kRegSuccess);
  ASSERT_EQ(OpenRegistryKey(kMachine, "A\\B", base.out()), kRegSuccess);
  struct Case {
    const char* path;
    long open;
  } cases[] = {
      {"A\\B", kRegSuccess},          {"A\\B\\", kRegSuccess},
      {"a\\b\\c\\d\\e", kRegSuccess}, {"A\\B\\C\\D", kRegSuccess},
      {"A\\X\\C", kRegFileNotFound},  {"A\\B\\C\\X\\E", kRegFileNotFound},
      {"A\\B\\Z", kRegFileNotFound},  {"\\A\\B", kRegBadPathname},
      {"A\\\\B", kRegBadPathname},    {"A\\B\\\\", kRegBadPathname},
      {"\\", kRegBadPathname},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Key k;
    EXPECT_EQ(OpenRegistryKey(kMachine, c.path, k.out()), c.open);
  }
  // The parent itself, through a null or empty path, as a handle of its own.
  Key self1, self2;
  ASSERT_EQ(OpenRegistryKey(base.get(), nullptr, self1.out()), kRegSuccess);
  ASSERT_EQ(OpenRegistryKey(base.get(), "", self2.out()), kRegSuccess);
  EXPECT_NE(self1.get(), base.get());
  ASSERT_EQ(SetString(self1.get(), "x", "same key"), kRegSuccess);
  EXPECT_EQ(GetString(self2.get(), "x"), "same key");

  const std::string longest(kRegMaxKeyName, 'n');
  Key ok, too_long;
  EXPECT_EQ(CreateRegistryKey(kMachine, longest.c_str(), ok.out(), nullptr), kRegSuccess);
  EXPECT_EQ(CreateRegistryKey(kMachine, (longest + "n").c_str(), too_long.out(), nullptr),
            kRegInvalidParameter);
}

TEST_F(RegistryPort, ValuesKeepTypeAndBytesExactly) {
  Key k;
  ASSERT_EQ(CreateRegistryKey(kUser, "Values", k.out(), nullptr), kRegSuccess);
  const unsigned char binary[] = {0, 1, 0, 0xff, 'x'};
  const unsigned char dword[] = {0x78, 0x56, 0x34, 0x12};
  ASSERT_EQ(SetRegistryValue(k.get(), "bin", kRegBinary, binary, sizeof binary), kRegSuccess);
  ASSERT_EQ(SetRegistryValue(k.get(), "dw", kRegDword, dword, 4), kRegSuccess);
  ASSERT_EQ(SetRegistryValue(k.get(), "empty", 42, nullptr, 0), kRegSuccess);

  unsigned char buf[16];
  unsigned long type = 0, size = sizeof buf;
  ASSERT_EQ(QueryRegistryValue(k.get(), "BIN", &type, buf, &size), kRegSuccess);
  EXPECT_EQ(type, kRegBinary);
  ASSERT_EQ(size, sizeof binary);
  EXPECT_EQ(std::memcmp(buf, binary, size), 0);

  size = sizeof buf;
  ASSERT_EQ(QueryRegistryValue(k.get(), "empty", &type, buf, &size), kRegSuccess);
  EXPECT_EQ(type, 42u);
  EXPECT_EQ(size, 0u);

  // Too small a buffer: the size needed, and not a byte written.
  std::memset(buf, 0xAA, sizeof buf);
  size = 3;
  EXPECT_EQ(QueryRegistryValue(k.get(), "dw", &type, buf, &size), kRegMoreData);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[0], 0xAA);
  // No buffer: only the size.
  size = 0;
  EXPECT_EQ(QueryRegistryValue(k.get(), "dw", nullptr, nullptr, &size), kRegSuccess);
  EXPECT_EQ(size, 4u);

  // Overwriting replaces type and bytes.
  ASSERT_EQ(SetString(k.get(), "DW", "now text"), kRegSuccess);
  EXPECT_EQ(GetString(k.get(), "dw"), "now text");

  size = sizeof buf;
  EXPECT_EQ(QueryRegistryValue(k.get(), "nothing", &type, buf, &size), kRegFileNotFound);
}

TEST_F(RegistryPort, UnnamedValueIsNullOrEmptyName) {
  Key k;
  ASSERT_EQ(CreateRegistryKey(kMachine, "U", k.out(), nullptr), kRegSuccess);
  ASSERT_EQ(SetString(k.get(), nullptr, "default"), kRegSuccess);
  EXPECT_EQ(GetString(k.get(), ""), "default");
  EXPECT_EQ(DeleteRegistryValue(k.get(), ""), kRegSuccess);
  EXPECT_EQ(GetString(k.get(), nullptr), "<missing>");
  EXPECT_EQ(DeleteRegistryValue(k.get(), nullptr), kRegFileNotFound);
}

TEST_F(RegistryPort, SubkeysListInOrderOfUpperCasedNames) {
  Key parent;
  ASSERT_EQ(CreateRegistryKey(kMachine, "List", parent.out(), nullptr), kRegSuccess);
  for (const char* name : {"b", "_x", "Zeta", "a1", "A", "[", "9"}) {
    Key k;
    ASSERT_EQ(CreateRegistryKey(parent.get(), name, k.out(), nullptr), kRegSuccess) << name;
  }
  // '[' and '_' lie between 'Z' and 'a': after the upper-cased letters.
  EXPECT_EQ(Subkeys(parent.get()),
            (std::vector<std::string>{"9", "A", "a1", "b", "Zeta", "[", "_x"}));

  char small[4];
  EXPECT_EQ(EnumRegistrySubkey(parent.get(), 4, small, sizeof small), kRegMoreData);  // "Zeta"
  EXPECT_EQ(EnumRegistrySubkey(parent.get(), 1, small, sizeof small), kRegSuccess);
  EXPECT_STREQ(small, "A");
  EXPECT_EQ(EnumRegistrySubkey(parent.get(), 7, small, sizeof small), kRegNoMoreItems);
}

TEST_F(RegistryPort, DeletingKeys) {
  Key a, ab;
  ASSERT_EQ(CreateRegistryKey(kMachine, "A\\B", ab.out(), nullptr), kRegSuccess);
  ASSERT_EQ(OpenRegistryKey(kMachine, "A", a.out()), kRegSuccess);
  ASSERT_EQ(SetString(ab.get(), "v", "gone with B"), kRegSuccess);

  EXPECT_EQ(DeleteRegistryKey(kMachine, "A"), kRegAccessDenied);
  EXPECT_EQ(Subkeys(a.get()), std::vector<std::string>{"B"});
  EXPECT_EQ(DeleteRegistryKey(kMachine, "A\\Missing"), kRegFileNotFound);
  EXPECT_EQ(DeleteRegistryKey(kMachine, ""), kRegInvalidParameter);
  EXPECT_EQ(DeleteRegistryKey(a.get(), "b"), kRegSuccess);
  EXPECT_EQ(Subkeys(a.get()), std::vector<std::string>{});

  // The handle on the deleted key no longer reaches anything, not even a new key of the
  // same name, and nothing written through it survives.
  EXPECT_EQ(SetString(ab.get(), "v", "x"), kRegKeyDeleted);
  Key stale;
  EXPECT_EQ(CreateRegistryKey(ab.get(), "C", stale.out(), nullptr), kRegKeyDeleted);
  Key again;
  ASSERT_EQ(CreateRegistryKey(kMachine, "A\\B", again.out(), nullptr), kRegSuccess);
  EXPECT_EQ(GetString(again.get(), "v"), "<missing>");
  unsigned long size = 0;
  EXPECT_EQ(QueryRegistryValue(ab.get(), "v", nullptr, nullptr, &size), kRegKeyDeleted);
  EXPECT_EQ(DeleteRegistryKey(kMachine, "A"), kRegAccessDenied);
}

TEST_F(RegistryPort, HandlesAreChecked) {
  Key k;
  ASSERT_EQ(CreateRegistryKey(kMachine, "H", k.out(), nullptr), kRegSuccess);
  RegHandle h = nullptr;
  ASSERT_EQ(OpenRegistryKey(kMachine, "H", &h), kRegSuccess);
  EXPECT_EQ(CloseRegistryKey(h), kRegSuccess);
  EXPECT_EQ(CloseRegistryKey(h), kRegInvalidHandle);
  EXPECT_EQ(SetString(h, "v", "x"), kRegInvalidHandle);
  char name[8];
  EXPECT_EQ(EnumRegistrySubkey(h, 0, name, sizeof name), kRegInvalidHandle);
  RegHandle junk = reinterpret_cast<RegHandle>(std::uintptr_t{0x1234});
  RegHandle out = nullptr;
  EXPECT_EQ(OpenRegistryKey(junk, "H", &out), kRegInvalidHandle);
  EXPECT_EQ(OpenRegistryKey(nullptr, "H", &out), kRegInvalidHandle);
  EXPECT_EQ(CloseRegistryKey(kMachine), kRegSuccess);
  EXPECT_EQ(OpenRegistryKey(kMachine, "H", nullptr), kRegInvalidParameter);
}

// Handle tags wrap after 2^32 - 1 opens; started just below the wrap, every handle
// still lies outside the 32-bit values the roots have, stays its own key, and a closed
// handle stays refused when its slot is taken again.
TEST_F(RegistryPort, HandlesNeverTakeARootsValue) {
  const RegHandle kClasses = RootHandle(kRegClassesRoot);
  Key held;
  SetNextRegistryHandleTag(0xFFFFFFF0);
  ASSERT_EQ(CreateRegistryKey(kMachine, "Wrap\\Held", held.out(), nullptr), kRegSuccess);
  for (int i = 0; i < 40; ++i) {
    const std::string path = "Wrap\\K" + std::to_string(i);
    RegHandle h = nullptr;
    ASSERT_EQ(CreateRegistryKey(kMachine, path.c_str(), &h, nullptr), kRegSuccess);
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
    if (sizeof(RegHandle) >= 8)
      ASSERT_GT(value, std::uint64_t{0xFFFFFFFF}) << i;
    else
      ASSERT_LT(value, std::uint64_t{kRegClassesRoot}) << i;
    ASSERT_EQ(SetString(h, "Color", "blue" + std::to_string(i)), kRegSuccess);
    ASSERT_EQ(CloseRegistryKey(h), kRegSuccess);
    EXPECT_EQ(SetString(h, "Color", "lost"), kRegInvalidHandle) << i;
  }
  ASSERT_EQ(SetString(held.get(), "Color", "held"), kRegSuccess);
  for (int i = 0; i < 40; ++i) {
    const std::string path = "Wrap\\K" + std::to_string(i);
    Key k;
    ASSERT_EQ(OpenRegistryKey(kMachine, path.c_str(), k.out()), kRegSuccess);
    EXPECT_EQ(GetString(k.get(), "Color"), "blue" + std::to_string(i));
  }
  EXPECT_EQ(GetString(held.get(), "Color"), "held");
  const std::uintptr_t roots[] = {kRegClassesRoot, kRegCurrentUser, kRegLocalMachine, kRegUsers};
  for (std::uintptr_t r : roots) EXPECT_EQ(GetString(RootHandle(r), "Color"), "<missing>") << r;

  // The roots themselves still work, and closing one closes nothing.
  Key c;
  ASSERT_EQ(CreateRegistryKey(kClasses, "Mine", c.out(), nullptr), kRegSuccess);
  EXPECT_EQ(CloseRegistryKey(kClasses), kRegSuccess);
  EXPECT_EQ(SetString(c.get(), "v", "x"), kRegSuccess);
}

TEST_F(RegistryPort, EachRootHasItsOwnDatabaseInTheCurrentWindowsDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "the database files of the Linux stand-in";
#else
  // Reading creates nothing.
  Key none;
  EXPECT_EQ(OpenRegistryKey(kMachine, "K", none.out()), kRegFileNotFound);
  char name[8];
  EXPECT_EQ(EnumRegistrySubkey(kMachine, 0, name, sizeof name), kRegNoMoreItems);
  EXPECT_FALSE(cstest::FileExists(WinFile("registry")));

  const std::uintptr_t roots[] = {kRegLocalMachine, kRegCurrentUser, kRegUsers, kRegClassesRoot};
  for (std::uintptr_t r : roots) {
    Key k;
    ASSERT_EQ(CreateRegistryKey(RootHandle(r), "K", k.out(), nullptr), kRegSuccess);
    ASSERT_EQ(SetString(k.get(), "root", std::to_string(r)), kRegSuccess);
  }
  for (std::uintptr_t r : roots) {
    Key k;
    ASSERT_EQ(OpenRegistryKey(RootHandle(r), "K", k.out()), kRegSuccess);
    EXPECT_EQ(GetString(k.get(), "root"), std::to_string(r));
  }
  EXPECT_TRUE(cstest::FileExists(WinFile("registry/machine.db")));
  EXPECT_TRUE(cstest::FileExists(WinFile("registry/users.db")));
  EXPECT_TRUE(cstest::FileExists(WinFile("registry/classes.db")));
  EXPECT_TRUE(cstest::FileExists(WinFile("registry/user-" + std::to_string(getuid()) + ".db")));

  // Another Windows directory is another registry, from the next call on.
  cstest::TempDir other;
  ScopedEnv windir("CSLIB_WINDIR", other.path().c_str());
  Key k;
  EXPECT_EQ(OpenRegistryKey(kMachine, "K", k.out()), kRegFileNotFound);
#endif
}

// A process that has read a database keeps no stale connection once the file under the
// Windows directory is another one or gone: the next open from a root reads what is
// there now, however often the same key was read before.
TEST_F(RegistryPort, AReplacedOrRemovedDatabaseIsSeenByTheNextRead) {
#ifdef _WIN32
  GTEST_SKIP() << "the database files of the Linux stand-in";
#else
  namespace fs = std::filesystem;
  const auto read = [] {
    Key k;
    const long rc = OpenRegistryKey(kMachine, "Swap", k.out());
    return rc == kRegSuccess ? GetString(k.get(), "v") : "open: " + std::to_string(rc);
  };
  const auto write = [](const std::string& text) {
    Key k;
    return CreateRegistryKey(kMachine, "Swap", k.out(), nullptr) == kRegSuccess &&
           SetString(k.get(), "v", text) == kRegSuccess;
  };
  ASSERT_TRUE(write("first"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read(), "first");

  // Another registry directory put in place of this one's.
  cstest::TempDir other;
  {
    ScopedEnv windir("CSLIB_WINDIR", other.path().c_str());
    ASSERT_TRUE(write("second"));
  }
  fs::rename(WinFile("registry"), WinFile("registry.old"));
  fs::rename(other.File("registry"), WinFile("registry"));
  EXPECT_EQ(read(), "second");
  EXPECT_EQ(read(), "second");

  // The database's files removed: the key is gone with them.
  for (const char* suffix : {"", "-wal", "-shm", "-seq"})
    fs::remove(WinFile(std::string("registry/machine.db") + suffix));
  EXPECT_EQ(read(), "open: " + std::to_string(kRegFileNotFound));

  // Made again: read from the new file.
  ASSERT_TRUE(write("third"));
  EXPECT_EQ(read(), "third");

  // The database a link to another directory's, whose registry is then swapped: the
  // change happens where the link leads, and is still seen.
  cstest::TempDir one, two;
  for (const auto& [dir, text] : {std::pair{&one, "fourth"}, std::pair{&two, "fifth"}}) {
    ScopedEnv windir("CSLIB_WINDIR", dir->path().c_str());
    ASSERT_TRUE(write(text));
  }
  for (const char* suffix : {"", "-wal", "-shm", "-seq"})
    fs::remove(WinFile(std::string("registry/machine.db") + suffix));
  fs::create_symlink(one.File("registry/machine.db"), WinFile("registry/machine.db"));
  EXPECT_EQ(read(), "fourth");
  EXPECT_EQ(read(), "fourth");
  fs::rename(one.File("registry"), one.File("registry.old"));
  fs::rename(two.File("registry"), one.File("registry"));
  EXPECT_EQ(read(), "fifth");
#endif
}

CSTEST_CHILD_BODY(MakeLateValue) {
  Key k;
  if (CreateRegistryKey(kMachine, "Late", k.out(), nullptr) != kRegSuccess) return 1;
  return SetString(k.get(), "v", "made") == kRegSuccess ? 0 : 2;
}

// Reads that found no database (and are then answered without looking again) see one
// made afterwards at the next read, however it came: made by another process where
// there was no registry folder, or beside an empty folder, or a whole folder renamed
// into place.
TEST_F(RegistryPort, ADatabaseMadeAfterReadsFoundNoneIsSeenAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "the database files of the Linux stand-in";
#else
  namespace fs = std::filesystem;
  const auto read = [] {
    Key k;
    const long rc = OpenRegistryKey(kMachine, "Late", k.out());
    return rc == kRegSuccess ? GetString(k.get(), "v") : "open: " + std::to_string(rc);
  };
  const std::string missing = "open: " + std::to_string(kRegFileNotFound);
  const auto missing_twice = [&] {
    unsigned long size = 0;
    for (int i = 0; i < 2; ++i)
      if (QueryRegistryValue(kMachine, "v", nullptr, nullptr, &size) == kRegSuccess) return false;
    return read() == missing && read() == missing;
  };
  const auto remove_database = [&] { fs::remove_all(WinFile("registry")); };

  ASSERT_FALSE(fs::exists(WinFile("registry")));
  ASSERT_TRUE(missing_twice());
  ASSERT_EQ(Child("MakeLateValue", {}).Wait(), 0);
  EXPECT_EQ(read(), "made") << "no registry folder before";

  remove_database();
  fs::create_directory(WinFile("registry"));
  ASSERT_TRUE(missing_twice());
  ASSERT_EQ(Child("MakeLateValue", {}).Wait(), 0);
  EXPECT_EQ(read(), "made") << "an empty registry folder before";

  cstest::TempDir other;
  {
    ScopedEnv windir("CSLIB_WINDIR", other.path().c_str());
    ASSERT_EQ(Child("MakeLateValue", {}).Wait(), 0);
  }
  remove_database();
  ASSERT_TRUE(missing_twice());
  fs::rename(other.File("registry"), WinFile("registry"));
  EXPECT_EQ(read(), "made") << "a registry folder renamed into place";
#endif
}

// The Windows directory reached through a chain of links: switching a link in the
// middle of the chain brings the other registry from the next read on.
TEST_F(RegistryPort, ALinkSwitchedAnywhereOnTheWayToTheDatabaseIsSeen) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: symbolic links";
#else
  namespace fs = std::filesystem;
  const auto read = [] {
    Key k;
    const long rc = OpenRegistryKey(kMachine, "Chain", k.out());
    return rc == kRegSuccess ? GetString(k.get(), "v") : "open: " + std::to_string(rc);
  };
  const std::string base = WinFile("base");
  for (const char* leaf : {"r1", "r2"}) {
    fs::create_directories(base + "/" + leaf);
    ScopedEnv windir("CSLIB_WINDIR", (base + "/" + leaf).c_str());
    Key k;
    ASSERT_EQ(CreateRegistryKey(kMachine, "Chain", k.out(), nullptr), kRegSuccess);
    ASSERT_EQ(SetString(k.get(), "v", leaf), kRegSuccess);
  }
  fs::create_directories(base + "/hop");
  fs::create_directory_symlink("../r1", base + "/hop/inner");
  fs::create_directory_symlink("hop/inner", base + "/cur");
  ScopedEnv windir("CSLIB_WINDIR", (base + "/cur").c_str());
  ASSERT_EQ(read(), "r1");
  ASSERT_EQ(read(), "r1");
  fs::create_directory_symlink("../r2", base + "/hop/next");
  fs::rename(base + "/hop/next", base + "/hop/inner");
  EXPECT_EQ(read(), "r2");
#endif
}

TEST_F(RegistryPort, ThreadsShareTheDatabase) {
  Key k;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Threads", k.out(), nullptr), kRegSuccess);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      Key mine;
      if (OpenRegistryKey(kMachine, "Threads", mine.out()) != kRegSuccess) return;
      for (int i = 0; i < 50; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        SetString(mine.get(), name.c_str(), name);
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 50; ++i) {
      const std::string name = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(GetString(k.get(), name.c_str()), name);
    }
}

CSTEST_CHILD_BODY(WriteBesideParent) {
  Key mine;
  if (CreateRegistryKey(kMachine, "Fork", mine.out(), nullptr) != kRegSuccess) return 1;
  if (GetString(mine.get(), "parent") != "before") return 2;
  return SetString(mine.get(), "child", "written") == kRegSuccess ? 0 : 3;
}

TEST_F(RegistryPort, ChildProcessUsesItsOwnConnection) {
  Key k;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Fork", k.out(), nullptr), kRegSuccess);
  ASSERT_EQ(SetString(k.get(), "parent", "before"), kRegSuccess);
  Child child("WriteBesideParent", {});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(GetString(k.get(), "child"), "written");
  ASSERT_EQ(SetString(k.get(), "parent", "after"), kRegSuccess);
  EXPECT_EQ(GetString(k.get(), "parent"), "after");
}

// A child forked while other threads are inside registry calls (so inside SQLite)
// works with the registry: nothing it inherits is held. A child that hangs is ended
// by its alarm and fails the test.
TEST_F(RegistryPort, ChildForkedDuringCallsUsesTheRegistry) {
#ifdef _WIN32
  GTEST_SKIP() << "fork() in the middle of registry calls is a Linux matter";
#else
  Key k;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Busy", k.out(), nullptr), kRegSuccess);
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> hammers;
  // Outside the registry calls the threads allocate nothing, and the forks begin once
  // both threads run: a child forked while a thread is inside the sanitizer build's
  // allocator (which does not guard fork), starting up included, could hang there,
  // whatever the registry does.
  for (int t = 0; t < 2; ++t)
    hammers.emplace_back([&stop, &running, t] {
      const char* const path = t ? "Busy\\t1" : "Busy\\t0";
      for (int i = 0; !stop.load(); ++i) {
        {
          Key mine;
          CreateRegistryKey(kMachine, path, mine.out(), nullptr);
          const char text[] = {static_cast<char>('a' + i % 26), '\0'};
          SetRegistryValue(mine.get(), "n", kRegSz, text, sizeof text);
          char back[8];
          unsigned long size = sizeof back;
          QueryRegistryValue(mine.get(), "n", nullptr, back, &size);
        }
        if (i % 16 == 0) DeleteRegistryKey(kMachine, path);
        if (i == 0) ++running;
      }
    });
  while (running.load() < 2) std::this_thread::yield();
  for (int round = 0; round < 20; ++round) {
    Child child([round] {
      alarm(10);
      Key mine;
      const std::string path = "Busy\\child" + std::to_string(round);
      if (CreateRegistryKey(kMachine, path.c_str(), mine.out(), nullptr) != kRegSuccess) return 1;
      if (SetString(mine.get(), "round", std::to_string(round)) != kRegSuccess) return 2;
      return GetString(mine.get(), "round") == std::to_string(round) ? 0 : 3;
    });
    const int status = child.Wait();
    EXPECT_EQ(status, 0) << "round " << round;
    if (status != 0) break;
  }
  stop = true;
  for (std::thread& t : hammers) t.join();
  for (int round = 0; round < 20; ++round) {
    Key c;
    const std::string path = "Busy\\child" + std::to_string(round);
    ASSERT_EQ(OpenRegistryKey(kMachine, path.c_str(), c.out()), kRegSuccess);
    EXPECT_EQ(GetString(c.get(), "round"), std::to_string(round));
  }
#endif
}

CSTEST_CHILD_BODY(ReplaceSeenTwice) {
  if (DeleteRegistryKey(kMachine, "Seen\\Twice") != kRegSuccess) return 1;
  Key k;
  if (CreateRegistryKey(kMachine, "Seen\\Twice", k.out(), nullptr) != kRegSuccess) return 2;
  return SetString(k.get(), "v", args.at(0)) == kRegSuccess ? 0 : 3;
}

// Each process remembers the key look-ups it made; a key deleted and made again by
// another process must be seen as the new key, also after a deleter died midway.
TEST_F(RegistryPort, LookupsFollowKeysDeletedByOtherProcesses) {
  auto replace_in_child = [](const char* text) {
    Child child("ReplaceSeenTwice", {text});
    return child.Wait();
  };
  // Value "v" of the key as a fresh look-up finds it.
  auto looked_up = [] {
    Key k;
    if (OpenRegistryKey(kMachine, "Seen\\Twice", k.out()) != kRegSuccess)
      return std::string("<no key>");
    return GetString(k.get(), "v");
  };
  Key first;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Seen\\Twice", first.out(), nullptr), kRegSuccess);
  ASSERT_EQ(SetString(first.get(), "v", "old"), kRegSuccess);
  EXPECT_EQ(looked_up(), "old");
  EXPECT_EQ(looked_up(), "old");  // from memory
  ASSERT_EQ(replace_in_child("new"), 0);
  EXPECT_EQ(looked_up(), "new");
  EXPECT_EQ(SetString(first.get(), "v", "lost"), kRegKeyDeleted);
#ifndef _WIN32  // the counters of the Linux stand-in

  // A deleter killed between its two counts: nothing is trusted from memory until the
  // next deletion completes, and every answer stays right meanwhile.
  const std::string seq = WinFile("registry/machine.db-seq");
  std::string counts = cstest::ReadFile(seq);
  ASSERT_EQ(counts.size(), 32u);
  counts[0] = static_cast<char>(counts[0] + 1);
  cstest::WriteFile(seq, counts);
  ASSERT_EQ(replace_in_child("newer"), 0);
  EXPECT_EQ(looked_up(), "newer");
  EXPECT_EQ(looked_up(), "newer");
  ASSERT_EQ(replace_in_child("newest"), 0);
  EXPECT_EQ(looked_up(), "newest");
#endif
}

TEST_F(RegistryPort, ALinkPlantedAsTheCounterFileIsNeverWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "the counter file of the Linux stand-in";
#else
  cstest::TempDir elsewhere;
  const std::string outside = elsewhere.File("victim");
  const std::string text = "CSLIB outside file, 26 B\n";
  cstest::WriteFile(outside, text);
  std::filesystem::create_directories(WinFile("registry"));
  const std::string seq = WinFile("registry/machine.db-seq");
  ASSERT_EQ(symlink(outside.c_str(), seq.c_str()), 0);
  {
    Key k;
    ASSERT_EQ(CreateRegistryKey(kMachine, "Planted\\Key", k.out(), nullptr), kRegSuccess);
    ASSERT_EQ(SetString(k.get(), "v", "x"), kRegSuccess);
  }
  EXPECT_EQ(DeleteRegistryKey(kMachine, "Planted\\Key"), kRegSuccess);
  Key gone;
  EXPECT_NE(OpenRegistryKey(kMachine, "Planted\\Key", gone.out()), kRegSuccess);
  EXPECT_EQ(cstest::ReadFile(outside), text);
  EXPECT_TRUE(std::filesystem::is_symlink(seq));
#endif
}

// Values read are remembered, and every change another process makes (a value written
// or deleted, the key deleted) is seen by the next read; so is every change after a
// writer was killed between its two counts.
// Sets value v of the key Cached to args[0], or deletes it when there is no argument.
CSTEST_CHILD_BODY(ChangeCached) {
  Key k;
  if (OpenRegistryKey(kMachine, "Cached", k.out()) != kRegSuccess) return 1;
  const long rc =
      args.empty() ? DeleteRegistryValue(k.get(), "v") : SetString(k.get(), "v", args[0]);
  return rc == kRegSuccess ? 0 : 2;
}

CSTEST_CHILD_BODY(DeleteCached) {
  return DeleteRegistryKey(kMachine, "Cached") == kRegSuccess ? 0 : 1;
}

TEST_F(RegistryPort, RememberedValuesFollowOtherProcessesChanges) {
  auto in_child = [](const cstest::ChildArgs& args) {
    Child child("ChangeCached", args);
    return child.Wait();
  };
  Key k;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Cached", k.out(), nullptr), kRegSuccess);
  ASSERT_EQ(SetString(k.get(), "v", "one"), kRegSuccess);
  EXPECT_EQ(GetString(k.get(), "v"), "one");
  EXPECT_EQ(GetString(k.get(), "V"), "one");  // from memory

  ASSERT_EQ(in_child({"two"}), 0);
  EXPECT_EQ(GetString(k.get(), "v"), "two");
  ASSERT_EQ(in_child({}), 0);
  EXPECT_EQ(GetString(k.get(), "v"), "<missing>");
  ASSERT_EQ(in_child({"three"}), 0);
  EXPECT_EQ(GetString(k.get(), "v"), "three");
  EXPECT_EQ(GetString(k.get(), "v"), "three");

  // This process's own writes, through another handle on the same key.
  {
    Key other;
    ASSERT_EQ(OpenRegistryKey(kMachine, "Cached", other.out()), kRegSuccess);
    ASSERT_EQ(SetString(other.get(), "v", "mine"), kRegSuccess);
  }
  EXPECT_EQ(GetString(k.get(), "v"), "mine");

#ifndef _WIN32  // the counters of the Linux stand-in
  const std::string seq = WinFile("registry/machine.db-seq");
  std::string counts = cstest::ReadFile(seq);
  ASSERT_EQ(counts.size(), 32u);
  counts[16] = static_cast<char>(counts[16] + 1);  // value changes begun, not finished
  cstest::WriteFile(seq, counts);
  ASSERT_EQ(in_child({"four"}), 0);
  EXPECT_EQ(GetString(k.get(), "v"), "four");
  EXPECT_EQ(GetString(k.get(), "v"), "four");
  ASSERT_EQ(in_child({"five"}), 0);
  EXPECT_EQ(GetString(k.get(), "v"), "five");
#endif

  Child deleter("DeleteCached", {});
  ASSERT_EQ(deleter.Wait(), 0);
  char buf[16];
  unsigned long size = sizeof buf;
  EXPECT_EQ(QueryRegistryValue(k.get(), "v", nullptr, buf, &size), kRegKeyDeleted);
}

TEST_F(RegistryPort, KilledWriterLosesNothingCommitted) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux stand-in's database; the system keeps its own registry";
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child writer([&] {
    close(fds[0]);
    Key k;
    if (CreateRegistryKey(kMachine, "Crash", k.out(), nullptr) != kRegSuccess) return 1;
    for (int i = 0;; ++i) {
      const std::string name = "v" + std::to_string(i);
      if (SetString(k.get(), name.c_str(), std::string(100, 'x') + name) != kRegSuccess) return 2;
      // Reported only once committed.
      if (write(fds[1], &i, sizeof i) != sizeof i) return 3;
    }
  });
  close(fds[1]);
  int last = -1, i = 0;
  while (last < 300 && read(fds[0], &i, sizeof i) == sizeof i) last = i;
  writer.Kill(SIGKILL);
  while (read(fds[0], &i, sizeof i) == sizeof i) last = i;
  close(fds[0]);
  EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
  ASSERT_GE(last, 300);

  Key k;
  ASSERT_EQ(OpenRegistryKey(kMachine, "Crash", k.out()), kRegSuccess);
  for (int v = 0; v <= last; ++v) {
    const std::string name = "v" + std::to_string(v);
    ASSERT_EQ(GetString(k.get(), name.c_str()), std::string(100, 'x') + name);
  }
  EXPECT_EQ(SetString(k.get(), "after", "still writable"), kRegSuccess);
#endif
}

#ifndef _WIN32
// ---- The database files of the Linux stand-in ----

// Two Windows directories, the second's machine.db a link to the first's: a process on
// each path works on one database, and sees every change the other made.
TEST_F(RegistryPort, ALinkedDatabaseIsOneDatabaseForEveryPathToIt) {
  cstest::TempDir other;
  std::filesystem::create_directories(other.File("registry"));
  ASSERT_EQ(
      symlink(WinFile("registry/machine.db").c_str(), other.File("registry/machine.db").c_str()),
      0);
  const auto through_link = [&other](const std::function<long()>& change) {
    Child child([&] {
      ScopedEnv windir("CSLIB_WINDIR", other.path().c_str());
      return change() == kRegSuccess ? 0 : 1;
    });
    return child.Wait();
  };
  Key k, sub;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Linked", k.out(), nullptr), kRegSuccess);
  ASSERT_EQ(SetString(k.get(), "v", "one"), kRegSuccess);
  ASSERT_EQ(GetString(k.get(), "v"), "one");
  ASSERT_EQ(GetString(k.get(), "v"), "one");

  ASSERT_EQ(through_link([] {
              Key l;
              const long rc = OpenRegistryKey(kMachine, "Linked", l.out());
              return rc != kRegSuccess ? rc : SetString(l.get(), "v", "two");
            }),
            0);
  EXPECT_EQ(GetString(k.get(), "v"), "two");

  ASSERT_EQ(through_link([] {
              Key l;
              const long rc = OpenRegistryKey(kMachine, "Linked", l.out());
              return rc != kRegSuccess ? rc : DeleteRegistryValue(l.get(), "v");
            }),
            0);
  EXPECT_EQ(GetString(k.get(), "v"), "<missing>");

  // A key looked up here, then deleted and made again through the link: a write here
  // reaches the new key.
  ASSERT_EQ(CreateRegistryKey(kMachine, "Linked\\Sub", sub.out(), nullptr), kRegSuccess);
  {
    Key again;
    ASSERT_EQ(OpenRegistryKey(kMachine, "Linked\\Sub", again.out()), kRegSuccess);
  }
  ASSERT_EQ(through_link([] {
              const long rc = DeleteRegistryKey(kMachine, "Linked\\Sub");
              Key l;
              return rc != kRegSuccess
                         ? rc
                         : CreateRegistryKey(kMachine, "Linked\\Sub", l.out(), nullptr);
            }),
            0);
  Key fresh;
  ASSERT_EQ(CreateRegistryKey(kMachine, "Linked\\Sub", fresh.out(), nullptr), kRegSuccess);
  EXPECT_EQ(SetString(fresh.get(), "w", "reached"), kRegSuccess);
  EXPECT_EQ(GetString(fresh.get(), "w"), "reached");
  EXPECT_FALSE(cstest::FileExists(other.File("registry/machine.db-seq")));
}

// registry/ itself a link to another Windows directory's: the databases are made, read
// and written where it leads, for the machine and for the user alike.
TEST_F(RegistryPort, ARegistryFolderThatIsALinkIsTheFolderItLeadsTo) {
  cstest::TempDir other;
  std::filesystem::create_directories(WinFile("registry"));
  ASSERT_EQ(symlink(WinFile("registry").c_str(), other.File("registry").c_str()), 0);
  const auto through_link = [&other](const std::function<int()>& body) {
    Child child([&] {
      ScopedEnv windir("CSLIB_WINDIR", other.path().c_str());
      return body();
    });
    return child.Wait();
  };
  ASSERT_EQ(through_link([] {
              for (RegHandle root : {kMachine, kUser}) {
                Key k;
                if (CreateRegistryKey(root, "Folder", k.out(), nullptr) != kRegSuccess) return 1;
                if (SetString(k.get(), "v", "through the link") != kRegSuccess) return 2;
              }
              return 0;
            }),
            0);
  for (RegHandle root : {kMachine, kUser}) {
    Key k;
    ASSERT_EQ(OpenRegistryKey(root, "Folder", k.out()), kRegSuccess);
    EXPECT_EQ(GetString(k.get(), "v"), "through the link");
    EXPECT_EQ(SetString(k.get(), "v", "direct"), kRegSuccess);
  }
  EXPECT_EQ(through_link([] {
              for (RegHandle root : {kMachine, kUser}) {
                Key k;
                if (OpenRegistryKey(root, "Folder", k.out()) != kRegSuccess) return 1;
                if (GetString(k.get(), "v") != "direct") return 2;
              }
              return 0;
            }),
            0);
}

// machine.db given a second name (a hard link) in another Windows directory: each name
// would have its own journal, and writers through the two would overwrite each other's
// pages. Neither name is used while both exist; the original works again alone.
TEST_F(RegistryPort, ADatabaseWithASecondNameIsRefused) {
  {
    Key k;
    ASSERT_EQ(CreateRegistryKey(kMachine, "Named", k.out(), nullptr), kRegSuccess);
    ASSERT_EQ(SetString(k.get(), "v", "one"), kRegSuccess);
  }
  cstest::TempDir other;
  std::filesystem::create_directories(other.File("registry"));
  const std::string second = other.File("registry/machine.db");
  ASSERT_EQ(link(WinFile("registry/machine.db").c_str(), second.c_str()), 0);
  // In a child, which opens the database afresh: 0 written, 2 refused, 1 otherwise.
  const auto write = [](const char* text) {
    Child child([text] {
      Key k;
      long rc = CreateRegistryKey(kMachine, "Named", k.out(), nullptr);
      if (rc == kRegSuccess) rc = SetString(k.get(), "v", text);
      return rc == kRegSuccess ? 0 : rc == kRegCannotOpen ? 2 : 1;
    });
    return child.Wait();
  };
  {
    ScopedEnv windir("CSLIB_WINDIR", other.path().c_str());
    EXPECT_EQ(write("through the second name"), 2);
  }
  EXPECT_EQ(write("through the first name"), 2);
  ASSERT_EQ(unlink(second.c_str()), 0);
  EXPECT_EQ(write("alone again"), 0);
  Key k;
  ASSERT_EQ(OpenRegistryKey(kMachine, "Named", k.out()), kRegSuccess);
  EXPECT_EQ(GetString(k.get(), "v"), "alone again");
}

// A file the registry did not make (a newer schema, another program's database, no
// database at all) is refused for reads and writes and stays as it was, byte for
// byte. Only a new, empty file is made a registry.
TEST_F(RegistryPort, ADatabaseTheRegistryDidNotMakeIsRefusedAndLeftAlone) {
  const std::string db = WinFile("registry/machine.db");
  const auto make_sqlite = [&db](const char* sql) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(c, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
    sqlite3_close(c);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"the registry's tables, schema version 2",
       [&] {
         make_sqlite(
             "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
             " name TEXT NOT NULL, UNIQUE(parent, name));"
             "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,"
             " data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;"
             "INSERT INTO keys(parent, name) VALUES(0, 'K');"
             "PRAGMA user_version = 2;");
       }},
      {"another program's database",
       [&] {
         make_sqlite(
             "CREATE TABLE settings(k TEXT, v TEXT); INSERT INTO settings VALUES('a', 'b');");
       }},
      {"not a database", [&] { cstest::WriteFile(db, std::string(4096, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(WinFile("registry"), ec);
    std::filesystem::create_directories(WinFile("registry"));
    c.make();
    const std::string before = cstest::ReadFile(db);
    ASSERT_FALSE(before.empty());
    Key opened, created;
    char name[16];
    EXPECT_EQ(OpenRegistryKey(kMachine, "K", opened.out()), kRegCannotOpen);
    EXPECT_EQ(EnumRegistrySubkey(kMachine, 0, name, sizeof name), kRegCannotOpen);
    EXPECT_EQ(CreateRegistryKey(kMachine, "New", created.out(), nullptr), kRegCannotOpen);
    EXPECT_EQ(SetString(kMachine, "v", "x"), kRegCannotOpen);
    EXPECT_TRUE(cstest::ReadFile(db) == before) << "the file was changed";
    EXPECT_FALSE(cstest::FileExists(db + "-wal"));
  }

  // An empty file: read as an empty registry (and left empty), made one by a write.
  std::error_code ec;
  std::filesystem::remove_all(WinFile("registry"), ec);
  std::filesystem::create_directories(WinFile("registry"));
  cstest::WriteFile(db, "");
  Key none, made;
  EXPECT_EQ(OpenRegistryKey(kMachine, "K", none.out()), kRegFileNotFound);
  EXPECT_EQ(std::filesystem::file_size(db), 0u);
  ASSERT_EQ(CreateRegistryKey(kMachine, "K", made.out(), nullptr), kRegSuccess);
  ASSERT_EQ(SetString(made.get(), "v", "kept"), kRegSuccess);
  EXPECT_EQ(GetString(made.get(), "v"), "kept");
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The modes of a database and its companions, checked while the writing process has
// them open. Writes what differs to stderr; the number of differences.
int CheckModes(const std::string& db, mode_t mode, mode_t seq_mode) {
  int wrong = 0;
  for (const auto& [suffix, want] : {std::pair<const char*, mode_t>{"", mode},
                                     {"-wal", mode},
                                     {"-shm", mode},
                                     {"-seq", seq_mode}}) {
    const mode_t got = ModeOf(db + suffix);
    if (got != want) {
      std::fprintf(stderr, "%s%s: mode %o, expected %o\n", db.c_str(), suffix,
                   static_cast<unsigned>(got), static_cast<unsigned>(want));
      ++wrong;
    }
  }
  return wrong;
}

// A shared database takes the mode the umask gives, never more open than its folder,
// as a new INI file does; its counters whatever lets the database's writers count. The
// current user's database and its companions are the user's alone, whatever the umask.
TEST_F(RegistryPort, NewDatabasesFollowTheUmaskAndTheUsersOwnIsPrivate) {
  struct Case {
    mode_t umask, machine, seq;
  } cases[] = {{022, 0644, 0600}, {002, 0664, 0660}, {000, 0666, 0666}, {077, 0600, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    cstest::TempDir windir;
    Child child([&] {
      ::umask(c.umask);
      ScopedEnv env("CSLIB_WINDIR", windir.path().c_str());
      for (RegHandle root : {kMachine, kUser}) {
        Key k;
        if (CreateRegistryKey(root, "Modes", k.out(), nullptr) != kRegSuccess) return 100;
        if (SetString(k.get(), "v", "x") != kRegSuccess) return 101;
        if (GetString(k.get(), "v") != "x") return 102;
      }
      const std::string dir = windir.File("registry/");
      return CheckModes(dir + "machine.db", c.machine, c.seq) +
             CheckModes(dir + "user-" + std::to_string(getuid()) + ".db", 0600, 0600);
    });
    EXPECT_EQ(child.Wait(), 0);
  }
}

// Two users (numeric ids, no accounts needed) sharing one Windows directory: a group
// that the umask lets write shares the machine's settings as it shares the INI files,
// while one user's own settings are neither readable by the other nor taken for the
// other's.
class RegistryUsers : public RegistryPort {
 protected:
  static constexpr uid_t kA = 61001, kB = 61002;
  static constexpr gid_t kGroup = 61000;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two users needs root (setuid in a child)";
    ASSERT_EQ(chmod(WinDir().c_str(), 0777), 0);
    if (AsUser(kA, 022, [this] { return access(WinDir().c_str(), W_OK | X_OK) == 0 ? 0 : 1; }) != 0)
      GTEST_SKIP() << "the scratch directory is out of other users' reach";
  }

  // Runs body in a child as `uid` of kGroup with the umask given; its exit status.
  static int AsUser(uid_t uid, mode_t mask, const std::function<int()>& body) {
    Child child([&] {
      if (setgroups(1, &kGroup) != 0 || setgid(kGroup) != 0 || setuid(uid) != 0) return 200;
      ::umask(mask);
      return body();
    });
    return child.Wait();
  }

  // A database with its journal, as a copy the copier owns.
  static bool CopyDatabase(const std::string& from, const std::string& to) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal"})
      if (!std::filesystem::copy_file(from + suffix, to + suffix, ec)) return false;
    return true;
  }

  std::string UserFile(uid_t uid) const {
    return WinFile("registry/user-" + std::to_string(uid) + ".db");
  }
};

TEST_F(RegistryUsers, AGroupTheUmaskLetsWriteSharesTheMachinesSettings) {
  ASSERT_EQ(AsUser(kA, 002,
                   [] {
                     Key k;
                     if (CreateRegistryKey(kMachine, "Shared", k.out(), nullptr) != kRegSuccess)
                       return 1;
                     return SetString(k.get(), "v", "from A") == kRegSuccess ? 0 : 2;
                   }),
            0);
  EXPECT_EQ(AsUser(kB, 002,
                   [] {
                     Key k;
                     if (OpenRegistryKey(kMachine, "Shared", k.out()) != kRegSuccess) return 1;
                     if (GetString(k.get(), "v") != "from A") return 2;
                     return SetString(k.get(), "v", "from B") == kRegSuccess ? 0 : 3;
                   }),
            0);
  EXPECT_EQ(AsUser(kA, 002,
                   [] {
                     Key k;
                     if (OpenRegistryKey(kMachine, "Shared", k.out()) != kRegSuccess) return 1;
                     return GetString(k.get(), "v") == "from B" ? 0 : 2;
                   }),
            0);
}

TEST_F(RegistryUsers, AUsersOwnSettingsAreHisAlone) {
  // A writes a secret of its own, with the usual umask, while B reads the files.
  cstest::Signal written;
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const std::string a_file = UserFile(kA);
  Child a([&] {
    if (setgroups(1, &kGroup) != 0 || setgid(kGroup) != 0 || setuid(kA) != 0) return 200;
    ::umask(000);
    close(hold[1]);
    Key k;
    if (CreateRegistryKey(kUser, "Secret", k.out(), nullptr) != kRegSuccess) return 1;
    if (SetString(k.get(), "v", "A's secret") != kRegSuccess) return 2;
    written.Send();
    char byte;
    return read(hold[0], &byte, 1) == 0 ? 0 : 3;  // until the parent closes its end
  });
  close(hold[0]);
  ASSERT_TRUE(written.Receive());
  EXPECT_EQ(AsUser(kB, 022,
                   [&] {
                     int readable = 0;
                     for (const char* suffix : {"", "-wal", "-shm", "-seq"}) {
                       const int fd = open((a_file + suffix).c_str(), O_RDONLY);
                       if (fd >= 0) {
                         std::fprintf(stderr, "%s%s readable by another user\n", a_file.c_str(),
                                      suffix);
                         ++readable;
                         close(fd);
                       }
                     }
                     return readable;
                   }),
            0);
  close(hold[1]);
  ASSERT_EQ(a.Wait(), 0);

  // A's file put where B's would be (registry/ is open to all, as a first user with
  // umask 000 leaves it): B neither reads A's values nor writes into A's file.
  ASSERT_EQ(chmod(WinFile("registry").c_str(), 0777), 0);
  ASSERT_EQ(AsUser(kA, 022, [&] { return CopyDatabase(a_file, UserFile(kB)) ? 0 : 1; }), 0);
  const std::string planted =
      cstest::ReadFile(UserFile(kB)) + cstest::ReadFile(UserFile(kB) + "-wal");
  EXPECT_EQ(AsUser(kB, 022,
                   [] {
                     Key k, made;
                     if (OpenRegistryKey(kUser, "Secret", k.out()) != kRegCannotOpen) return 1;
                     if (CreateRegistryKey(kUser, "Mine", made.out(), nullptr) != kRegCannotOpen)
                       return 2;
                     return 0;
                   }),
            0);
  EXPECT_TRUE(cstest::ReadFile(UserFile(kB)) + cstest::ReadFile(UserFile(kB) + "-wal") == planted)
      << "the planted file was changed";

  // Root is held to the same rule: a user-0.db of another owner is not root's.
  ASSERT_EQ(AsUser(kA, 022, [&] { return CopyDatabase(a_file, UserFile(0)) ? 0 : 1; }), 0);
  Key k;
  EXPECT_EQ(OpenRegistryKey(kUser, "Secret", k.out()), kRegCannotOpen);
}
#endif

}  // namespace
