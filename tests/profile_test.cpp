// The INI engine on real files: Windows-shaped calls, byte-exact writes, refused input,
// several writer processes and threads, writers killed mid-write, and readers that
// must see every change at once however it was made.
#include "port/profile.h"

#include "port/native_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "port/common/ini.h"
#include "port/environment.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

using cslib::port::ProfileGetString;
using cslib::port::ProfileWriteString;
using cstest::Child;
using cstest::NewFileText;
using cstest::ReadFile;
using cstest::WideFile;
using cstest::WriteFile;

// What tells one state of a file from another: its identity and last change.
struct FileStamp {
  std::uint64_t id = 0;
  std::int64_t changed = 0;
  bool operator==(const FileStamp& o) const { return id == o.id && changed == o.changed; }
};

#ifdef _WIN32
FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
    stamp.id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    stamp.changed =
        static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                  info.ftLastWriteTime.dwLowDateTime);
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return stamp;
}

// Overwrites bytes of a file where they stand, as an editor that rewrites its file does.
bool PatchInPlace(const std::string& path, long offset, const std::string& text) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, &at) &&
                  written == text.size();
  CloseHandle(file);
  return ok;
}

// Puts from in place of to, as editors that write a new file do.
bool MoveOver(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// The name of the system mutex on which writers of an INI file wait their turn, made
// from its lock file's identity; empty when the lock file cannot be asked.
std::string WritersTurnName(const std::string& lock_path) {
  const HANDLE lock_file = CreateFileA(lock_path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (lock_file == INVALID_HANDLE_VALUE) return std::string();
  BY_HANDLE_FILE_INFORMATION id;
  const BOOL known = GetFileInformationByHandle(lock_file, &id);
  CloseHandle(lock_file);
  if (!known) return std::string();
  char name[96];
  std::snprintf(name, sizeof name, "Global\\cslib writers %08lx%08lx%08lx",
                static_cast<unsigned long>(id.dwVolumeSerialNumber),
                static_cast<unsigned long>(id.nFileIndexHigh),
                static_cast<unsigned long>(id.nFileIndexLow));
  return name;
}

#else
FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    stamp.id = st.st_ino;
    stamp.changed =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return stamp;
}

bool PatchInPlace(const std::string& path, long offset, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, text.data(), text.size(), offset) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool MoveOver(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

#endif

class ProfileTest : public cstest::WinDirTest {
 protected:
  std::string Get(const char* section, const char* key, const char* def = "",
                  std::size_t size = 256) {
    std::string buffer(size + 1, '\x7f');
    const std::size_t n = ProfileGetString(section, key, def, buffer.data(), size, file_.c_str());
    return buffer.substr(0, n);
  }
  bool Put(const char* section, const char* key, const char* value) {
    return ProfileWriteString(section, key, value, file_.c_str());
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(WinDir()))
      names.push_back(e.path().filename().string());
    return names;
  }
  // Lets the file grow older than a timestamp tick, so the engine trusts its cached copy
  // and only the change checks stand between a reader and a stale value.
  static void AgeFile() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

  std::string file_ = WinFile("test.ini");
};

TEST_F(ProfileTest, ReadsThroughTheWindowsShapedCall) {
  WriteFile(file_, "[Sec]\nb=2\na=1\n[Other]\n");
  EXPECT_EQ(Get("sec", "A"), "1");
  EXPECT_EQ(Get("sec", "missing", "def  "), "def");  // trailing spaces of a default go
  EXPECT_EQ(Get("sec", "missing", "  def"), "  def");
  EXPECT_EQ(Get("sec", "missing", nullptr), "");
  EXPECT_EQ(Get("sec", nullptr), std::string("b\0a\0", 4));
  EXPECT_EQ(Get("other", nullptr, "dflt"), "dflt");  // empty section: the default
  EXPECT_EQ(Get(nullptr, nullptr), std::string("Sec\0Other\0", 10));
  EXPECT_EQ(Get("sec", "a", "", 0), "");
  file_ = WinFile("absent.ini");
  EXPECT_EQ(Get("sec", "a", "none"), "none");
  EXPECT_EQ(Get(nullptr, nullptr), "");
}

TEST_F(ProfileTest, BareNamesAndWinIniLiveInTheWindowsDirectory) {
  ASSERT_TRUE(ProfileWriteString("s", "k", "bare", "bare.ini"));
  ASSERT_TRUE(ProfileWriteString("s", "k", "win", nullptr));
  EXPECT_EQ(ReadFile(WinFile("bare.ini")), NewFileText("[s]\nk=bare\n"));
  EXPECT_EQ(ReadFile(WinFile("WIN.INI")), NewFileText("[s]\nk=win\n"));
  char buffer[16];
  EXPECT_EQ(ProfileGetString("s", "k", "", buffer, sizeof buffer, nullptr), 3u);
  EXPECT_STREQ(buffer, "win");
}

// A relative base directory would move the settings with the working directory: only
// absolute ones count, as the base-directory rules say. CSLIB_WINDIR is taken as given.
TEST_F(ProfileTest, DefaultWindowsDirectoryIgnoresRelativeBaseDirectories) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: the per-user default directory";
#else
  const struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string account = std::string(pw->pw_dir) + "/.local/state/cslib";
  const std::string home = WinDir() + "/home";
  const struct {
    const char *state, *home;
    std::string expected;
  } cases[] = {
      {nullptr, home.c_str(), home + "/.local/state/cslib"},
      {"/abs/state", home.c_str(), "/abs/state/cslib"},
      {"rel/state", home.c_str(), home + "/.local/state/cslib"},
      {"./state", home.c_str(), home + "/.local/state/cslib"},
      {nullptr, "relhome", account},
      {"rel/state", "relhome", account},
  };
  cstest::ScopedEnv windir("CSLIB_WINDIR", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " / " + c.home);
    cstest::ScopedEnv state("XDG_STATE_HOME", c.state);
    cstest::ScopedEnv home_env("HOME", c.home);
    EXPECT_EQ(cslib::port::WindowsDirectory(), c.expected);
  }
  cstest::ScopedEnv relative("CSLIB_WINDIR", "rel/windir");
  EXPECT_EQ(cslib::port::WindowsDirectory(), "rel/windir");
#endif
}

TEST_F(ProfileTest, WritesKeepEveryOtherByte) {
  const std::string crlf = "; settings\r\n\r\n[A]\r\n  x = 1 ; keep\r\nodd line\r\n\r\n[B]\r\ny=2";
  WriteFile(file_, crlf);
  ASSERT_TRUE(Put("a", "X", "9"));
  ASSERT_TRUE(Put("a", "new", "n"));
  ASSERT_TRUE(Put("b", "z", "3"));
  EXPECT_EQ(ReadFile(file_),
            "; settings\r\n\r\n[A]\r\n  x = 9\r\nodd line\r\nnew=n\r\n\r\n[B]\r\ny=2\r\nz=3\r\n");
  ASSERT_TRUE(Put("a", "new", nullptr));
  ASSERT_TRUE(Put("B", nullptr, nullptr));
  EXPECT_EQ(ReadFile(file_), "; settings\r\n\r\n[A]\r\n  x = 9\r\nodd line\r\n\r\n");

  const std::string lf = "[s]\nk=v\n# not a comment\n";
  WriteFile(file_, lf);
  ASSERT_TRUE(Put("t", "k", "v"));
  EXPECT_EQ(ReadFile(file_), lf + "[t]\nk=v\n");
}

std::string Native(std::u16string_view units) {
  std::string text;
  EXPECT_TRUE(cslib::port::WideToNative(units, &text));
  return text;
}

// A wide file is read in the library's own encoding and written back wide, keeping
// every line it does not address; the cached copy never stands in for the bytes.
TEST_F(ProfileTest, WideFilesAreReadAndWrittenBackWide) {
  WriteFile(
      file_,
      WideFile(u"; caf\u00e9\r\n[S]\r\nname = caf\u00e9 \r\nq=\"a b\"\r\n\r\n[T]\r\nx=1\r\n"));
  EXPECT_EQ(Get("s", "name"), Native(u"caf\u00e9"));
  EXPECT_EQ(Get("s", "q"), "a b");
  EXPECT_EQ(Get(nullptr, nullptr), std::string("S\0T\0", 4));
  AgeFile();
  EXPECT_EQ(Get("t", "x"), "1");  // now from the trusted copy

  ASSERT_TRUE(Put("s", "q", Native(u"\u00e9t\u00e9").c_str()));
  ASSERT_TRUE(Put("s", "new", "n"));
  ASSERT_TRUE(Put("u", "k", "v"));
  EXPECT_EQ(ReadFile(file_),
            WideFile(u"; caf\u00e9\r\n[S]\r\nname = caf\u00e9 \r\nq=\u00e9t\u00e9\r\n"
                     u"new=n\r\n\r\n[T]\r\nx=1\r\n[u]\r\nk=v\r\n"));
  EXPECT_EQ(Get("s", "q"), Native(u"\u00e9t\u00e9"));
  ASSERT_TRUE(Put("s", "name", nullptr));
  ASSERT_TRUE(Put("t", nullptr, nullptr));
  EXPECT_EQ(ReadFile(file_), WideFile(u"; caf\u00e9\r\n[S]\r\nq=\u00e9t\u00e9\r\nnew=n\r\n\r\n"
                                      u"[u]\r\nk=v\r\n"));
  EXPECT_EQ(Get("s", "name", "gone"), "gone");
  // A file of the mark alone is an empty wide file, and stays wide.
  WriteFile(file_, WideFile(u""));
  ASSERT_TRUE(Put("s", "k", "v"));
#ifdef _WIN32
  EXPECT_EQ(ReadFile(file_), WideFile(u"[s]\r\nk=v\r\n"));
#else
  EXPECT_EQ(ReadFile(file_), WideFile(u"[s]\nk=v\n"));
#endif
}

// What would not survive a write back (an odd byte, a lone surrogate, a value the wide
// file cannot hold) is refused, the file untouched; reads still work.
TEST_F(ProfileTest, WideFileThatCannotBeWrittenBackIsLeftAlone) {
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"odd byte", WideFile(u"[s]\r\nk=v\r\n") + "x"},
      {"lone surrogate", WideFile(u"[s]\r\nk=v\r\nbad=\xD800!\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file_, c.file);
    EXPECT_EQ(Get("s", "k"), "v");
    errno = 0;
    EXPECT_FALSE(Put("s", "k", "w"));
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_FALSE(Put("s", "k", nullptr));
    EXPECT_EQ(ReadFile(file_), c.file);
    EXPECT_TRUE(Put("s", "k", "v"));  // changes nothing: nothing to refuse
  }
  std::u16string units;
  if (!cslib::port::NativeToWide("\xFF", &units)) {  // not text in this encoding
    const std::string good = WideFile(u"[s]\r\nk=v\r\n");
    WriteFile(file_, good);
    EXPECT_FALSE(Put("s", "k", "\xFF"));
    EXPECT_EQ(ReadFile(file_), good);
  }
}

#ifdef _WIN32
// A replaced file keeps its attributes; a read-only one fails at once (a retry would
// sleep 10 ms fifty times) and is left as it was.
TEST_F(ProfileTest, WindowsAttributesAreKeptAndReadOnlyFailsAtOnce) {
  WriteFile(file_, "[s]\r\nk=1\r\n");
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesA(file_.c_str(), kept));
  ASSERT_TRUE(Put("s", "k", "2"));
  EXPECT_EQ(GetFileAttributesA(file_.c_str()) & (kept | FILE_ATTRIBUTE_READONLY), kept);
  EXPECT_EQ(Get("s", "k"), "2");

  ASSERT_TRUE(SetFileAttributesA(file_.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(Put("s", "k", "3"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(took, std::chrono::milliseconds(400));
  EXPECT_EQ(ReadFile(file_), "[s]\r\nk=2\r\n");
  EXPECT_EQ(Get("s", "k"), "2");
  ASSERT_TRUE(SetFileAttributesA(file_.c_str(), FILE_ATTRIBUTE_NORMAL));
}
#endif

TEST_F(ProfileTest, WriteThatChangesNothingLeavesTheFileAlone) {
  WriteFile(file_, "[s]\nk=v\n");
  const FileStamp before = StampOf(file_);
  ASSERT_NE(before.id, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Put("s", "k", "v"));
  EXPECT_TRUE(Put("s", "gone", nullptr));
  EXPECT_TRUE(Put("gone", nullptr, nullptr));
  EXPECT_TRUE(StampOf(file_) == before);
}

// An edit that would change nothing is decided on the current copy without the file's
// lock, so it neither waits for a writer nor fails behind one; an edit that changes the
// file still needs the lock, also when only an outside edit made it a change.
TEST_F(ProfileTest, EditThatChangesNothingNeedsNoLock) {
  WriteFile(file_, "[s]\nk=v\nfull=yes\n");
  ASSERT_TRUE(Put("s", "made", "lock"));
  ASSERT_TRUE(Put("s", "made", nullptr));
  AgeFile();
  ASSERT_EQ(Get("s", "k"), "v");
  cstest::HeldLock lock(WinFile(".test.ini.lock"));
  ASSERT_TRUE(lock.locked());  // a writer elsewhere, stuck
  cslib::port::SetProfileLockWaitForTesting(100);
  const std::string before = ReadFile(file_);

  EXPECT_TRUE(Put("s", "k", "v"));
  EXPECT_TRUE(Put("s", "gone", nullptr));
  EXPECT_TRUE(Put("gone", nullptr, nullptr));
  std::string held;
  EXPECT_TRUE(cslib::port::ProfileAddValue(file_.c_str(), "s", "full", "other", &held));
  EXPECT_EQ(held, "yes");
  std::vector<std::string> keys;
  EXPECT_EQ(cslib::port::ProfileMoveSection(file_.c_str(), "gone", "s", &keys),
            cslib::port::SectionMove::kNothing);
  EXPECT_FALSE(Put("s", "k", "w"));  // a real change waits for the lock and gives up

  // Edited outside in place (same size, same tick): storing the old value is a change.
  ASSERT_TRUE(PatchInPlace(file_, 6, "x"));
  EXPECT_FALSE(Put("s", "k", "v"));
  EXPECT_EQ(ReadFile(file_), "[s]\nk=x\nfull=yes\n");
  EXPECT_EQ(before, "[s]\nk=v\nfull=yes\n");

  lock.Release();
  EXPECT_TRUE(Put("s", "k", "v"));
  EXPECT_EQ(ReadFile(file_), before);
  cslib::port::SetProfileLockWaitForTesting(0);
}

// Reads inside one call scope share one change check; the next scope, or a read outside
// any, sees every edit made meanwhile, in each file.
TEST_F(ProfileTest, CallScopeSharesOneCheckAndTheNextCallSeesEveryEdit) {
  const std::string other = WinFile("other.ini");
  WriteFile(file_, "[s]\nk=aaaa\n");
  WriteFile(other, "[s]\nk=1111\n");
  AgeFile();
  auto edit = [](const std::string& path, const char* value) {
    ASSERT_TRUE(PatchInPlace(path, 6, value));
  };
  auto get = [](const std::string& path) {
    char buffer[16];
    cslib::port::ProfileReadValue(path.c_str(), "s", "k", "", buffer, sizeof buffer);
    return std::string(buffer);
  };
  {
    const cslib::port::ProfileCallScope outer;
    EXPECT_EQ(get(file_), "aaaa");
    EXPECT_EQ(get(other), "1111");
    edit(file_, "bbbb");
    edit(other, "2222");
    const cslib::port::ProfileCallScope nested;
    get(file_);  // either value: the call may take effect at its first check
  }
  EXPECT_EQ(get(file_), "bbbb");
  EXPECT_EQ(get(other), "2222");
  for (const char* value : {"cccc", "dddd"}) {
    edit(other, value);
    const cslib::port::ProfileCallScope call;
    EXPECT_EQ(get(file_), "bbbb");
    EXPECT_EQ(get(other), value);
  }
}

// The file a write puts in place keeps the permissions of the one it replaces, also
// when they changed after the engine last read the file, and when its copy is trusted.
TEST_F(ProfileTest, WritesKeepTheFilesMode) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: Windows files have no mode bits to carry over";
#else
  const auto mode = [this] {
    struct stat st;
    return ::stat(file_.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  WriteFile(file_, "[s]\nk=1\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  ASSERT_TRUE(Put("s", "k", "2"));
  EXPECT_EQ(mode(), 0600u);
  AgeFile();
  EXPECT_EQ(Get("s", "k"), "2");
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  ASSERT_TRUE(Put("s", "k", "3"));
  EXPECT_EQ(mode(), 0640u);
  AgeFile();
  EXPECT_EQ(Get("s", "k"), "3");
  ASSERT_TRUE(Put("s", "k", "4"));
  EXPECT_EQ(mode(), 0640u);
#endif
}

TEST_F(ProfileTest, RefusedInputWritesNothing) {
  WriteFile(file_, "[s]\nk=v\n");
  const struct {
    const char *section, *key, *value;
  } cases[] = {{"s", "k", "a\nb"}, {"s", "k", "a\r"},  {"s", "a=b", "v"},
               {"s", "[k", "v"},   {"s", ";k", "v"},   {"s", "", "v"},
               {"a]b", "k", "v"},  {"a\nb", "k", "v"}, {"", "k", "v"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "/" + c.value);
    EXPECT_FALSE(Put(c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(file_), "[s]\nk=v\n");
  }
  file_ = WinFile("never.ini");
  EXPECT_FALSE(Put("s", "k", "a\nb"));
  EXPECT_FALSE(cstest::FileExists(file_));
}

TEST_F(ProfileTest, DirectoriesAreCreatedButDeletesCreateNothing) {
  EXPECT_TRUE(Put("s", "k", nullptr));
  EXPECT_TRUE(Put("s", nullptr, nullptr));
  EXPECT_TRUE(ProfileWriteString("s", "k", nullptr, (WinDir() + "/no/such/dir.ini").c_str()));
  EXPECT_TRUE(DirEntries().empty());

  const std::string deep = WinDir() + "/a/b/c.ini";
  ASSERT_TRUE(ProfileWriteString("s", "k", "v", deep.c_str()));
  EXPECT_EQ(ReadFile(deep), NewFileText("[s]\nk=v\n"));
}

TEST_F(ProfileTest, FailuresAreReported) {
  // A path whose directory is a file, and a path that is a directory.
  WriteFile(WinFile("plain"), "x");
  EXPECT_FALSE(ProfileWriteString("s", "k", "v", (WinDir() + "/plain/x.ini").c_str()));
  EXPECT_FALSE(ProfileWriteString("s", "k", "v", (WinDir() + "/").c_str()));
#ifndef _WIN32
  if (geteuid() != 0) {  // root writes anywhere
    WriteFile(file_, "[s]\nk=v\n");
    chmod(WinDir().c_str(), 0555);
    EXPECT_FALSE(Put("s", "k", "w"));
    chmod(WinDir().c_str(), 0755);
    EXPECT_EQ(ReadFile(file_), "[s]\nk=v\n");
  }
#endif
}

std::string WriterKey(int process, int thread, int key) {
  return "p" + std::to_string(process) + "t" + std::to_string(thread) + "k" + std::to_string(key);
}

constexpr int kWriterThreads = 2, kWriterKeys = 15;

// args: the file, the process's number. Stores its keys from two threads at once; the
// writes that failed are its result.
CSTEST_CHILD_BODY(ThreadedKeyWriter) {
  const std::string& file = args.at(0);
  const int p = std::stoi(args.at(1));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kWriterKeys; ++k) {
        const std::string key = WriterKey(p, t, k);
        if (!ProfileWriteString(k % 2 ? "s" : "other", key.c_str(), key.c_str(), file.c_str()))
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  return failures;
}

// args: the file, the section, the key, the value.
CSTEST_CHILD_BODY(ValueWriter) {
  return ProfileWriteString(args.at(1).c_str(), args.at(2).c_str(), args.at(3).c_str(),
                            args.at(0).c_str())
             ? 0
             : 1;
}

// args: the file, a Signal's token. Tells it is about to write, then writes [s] k, two
// values by turns, until killed.
CSTEST_CHILD_BODY(EndlessWriter) {
  cstest::Signal::Send(args.at(1));
  for (int i = 0;; ++i)
    if (!ProfileWriteString("s", "k", i % 2 ? "old" : "new-value-longer", args.at(0).c_str()))
      return 1;
}

TEST_F(ProfileTest, ConcurrentWritersInProcessesAndThreadsLoseNothing) {
  constexpr int kProcesses = 4;
  WriteFile(file_, "; shared\n[s]\n");
  std::vector<std::unique_ptr<Child> > children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(
        std::make_unique<Child>("ThreadedKeyWriter", cstest::ChildArgs{file_, std::to_string(p)}));
  for (auto& c : children) EXPECT_EQ(c->WaitFor(120), 0);
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kWriterThreads; ++t)
      for (int k = 0; k < kWriterKeys; ++k) {
        const std::string key = WriterKey(p, t, k);
        EXPECT_EQ(Get(k % 2 ? "s" : "other", key.c_str()), key);
      }
  EXPECT_EQ(ReadFile(file_).rfind("; shared\n[s]\n", 0), 0u);
}

constexpr int kOneKeyWrites = 150;

// args: the file, the process's number, a Signal's token. Once told to start, stores
// [s] k kOneKeyWrites times, each value naming the process and the write; the writes
// that failed are its result.
CSTEST_CHILD_BODY(OneKeyWriter) {
  const std::string& file = args.at(0);
  cstest::Signal::Send(args.at(2));
  int failures = 0;
  for (int i = 0; i < kOneKeyWrites; ++i) {
    const std::string value = "p" + args.at(1) + "w" + std::to_string(i);
    if (!ProfileWriteString("s", "k", value.c_str(), file.c_str())) ++failures;
  }
  return failures;
}

// Every writer of one key waits its turn however many wait: none gives up at the lock's
// bound, the other entries stay as they were, and the value left is one writer's last.
TEST_F(ProfileTest, EightWritersOfOneKeyAllGetThrough) {
  constexpr int kProcesses = 8;
  std::string fixture = "; kept\n[before]\n";
  for (int i = 0; i < 300; ++i) fixture += "e" + std::to_string(i) + "=some value\n";
  WriteFile(file_, fixture + "[s]\nk=start\n[after]\nz=1\n");
  std::vector<std::unique_ptr<Child> > children;
  std::vector<std::unique_ptr<cstest::Signal> > started;
  for (int p = 0; p < kProcesses; ++p) {
    started.push_back(std::make_unique<cstest::Signal>());
    children.push_back(std::make_unique<Child>(
        "OneKeyWriter", cstest::ChildArgs{file_, std::to_string(p), started.back()->Token()}));
  }
  for (auto& s : started) ASSERT_TRUE(s->Receive());
  for (auto& c : children) EXPECT_EQ(c->WaitFor(300), 0) << "writes failed";
  const std::string content = ReadFile(file_);
  const std::string last = Get("s", "k");
  bool some_writers_last = false;
  for (int p = 0; p < kProcesses; ++p)
    some_writers_last = some_writers_last ||
                        last == "p" + std::to_string(p) + "w" + std::to_string(kOneKeyWrites - 1);
  EXPECT_TRUE(some_writers_last) << last;
  EXPECT_EQ(content, fixture + "[s]\nk=" + last + "\n[after]\nz=1\n");
}

// A holder that lets go without telling the waiters (another program's lock, a writer
// that died) still hands the lock on to them, not only when their bound is up: the
// lock is never left idle while someone waits. (The margin is two orders of magnitude:
// a waiter looks again every few tens of milliseconds.)
TEST_F(ProfileTest, LockReleasedUnannouncedReachesItsWaiter) {
  ASSERT_TRUE(Put("s", "k", "first"));
  cstest::HeldLock lock(WinFile(".test.ini.lock"));
  ASSERT_TRUE(lock.locked());
  cslib::port::SetProfileLockWaitForTesting(6000);
  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = Put("s", "k", "second");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "wrote past a held lock";
  lock.Release();
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the waiter slept through the release";
  writer.join();
  cslib::port::SetProfileLockWaitForTesting(0);
  EXPECT_TRUE(written);
  EXPECT_EQ(Get("s", "k"), "second");
}

// On Windows writers queue for a file on a system mutex named after its lock file's
// identity, and any program may hold a mutex of that name: one that holds it and never
// writes delays a writer for a moment, never makes it fail.
TEST_F(ProfileTest, WritersTurnHeldByAnotherProgramStopsNoWriter) {
#ifndef _WIN32
  GTEST_SKIP() << "Windows only: the writers' turn";
#else
  ASSERT_TRUE(Put("s", "k", "first"));
  const std::string turn = WritersTurnName(WinFile(".test.ini.lock"));
  ASSERT_FALSE(turn.empty());
  const char* const name = turn.c_str();
  // Held by another thread: a thread passes any wait for a mutex it owns itself.
  std::atomic<int> stage{0};  // 1: held (or failed: -1), 2: let go
  std::thread holder([&] {
    const HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    stage = mutex && GetLastError() != ERROR_ALREADY_EXISTS ? 1 : -1;
    while (stage == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (mutex) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  });
  while (stage == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool held = stage == 1;
  cslib::port::SetProfileLockWaitForTesting(3000);
  const bool written = held && Put("s", "k", "second");
  cslib::port::SetProfileLockWaitForTesting(0);
  stage = 2;
  holder.join();
  ASSERT_TRUE(held) << "could not hold " << name;
  EXPECT_TRUE(written);
  EXPECT_EQ(Get("s", "k"), "second");
#endif
}

// A name for the writers' turn already taken by something a writer cannot wait on (an
// object of another kind, a mutex whose access list lets no one in) leaves the writers
// without a turn: the file lock alone orders them, and each write goes through.
TEST_F(ProfileTest, WritersTurnNameTakenByAnotherObjectStopsNoWriter) {
#ifndef _WIN32
  GTEST_SKIP() << "Windows only: the writers' turn";
#else
  ASSERT_TRUE(Put("s", "k", "first"));
  const std::string name = WritersTurnName(WinFile(".test.ini.lock"));
  ASSERT_FALSE(name.empty());
  SECURITY_DESCRIPTOR no_one;
  ACL empty;
  ASSERT_TRUE(InitializeSecurityDescriptor(&no_one, SECURITY_DESCRIPTOR_REVISION) &&
              InitializeAcl(&empty, sizeof empty, ACL_REVISION) &&
              SetSecurityDescriptorDacl(&no_one, TRUE, &empty, FALSE));
  SECURITY_ATTRIBUTES closed{sizeof closed, &no_one, FALSE};
  const struct {
    const char* what;
    HANDLE (*make)(const char* name, SECURITY_ATTRIBUTES* closed);
  } takers[] = {
      {"an event",
       [](const char* n, SECURITY_ATTRIBUTES*) { return CreateEventA(nullptr, TRUE, FALSE, n); }},
      {"a semaphore",
       [](const char* n, SECURITY_ATTRIBUTES*) { return CreateSemaphoreA(nullptr, 0, 1, n); }},
      {"a mutex no one may open",
       [](const char* n, SECURITY_ATTRIBUTES* c) { return CreateMutexA(c, FALSE, n); }},
  };
  for (const auto& taker : takers) {
    SCOPED_TRACE(taker.what);
    const HANDLE object = taker.make(name.c_str(), &closed);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(Put("s", "k", taker.what));
    EXPECT_EQ(Get("s", "k"), taker.what);
    CloseHandle(object);
  }
#endif
}

TEST_F(ProfileTest, WriterKilledAtAnyMomentLeavesAWholeFile) {
  // A file large enough that writing it takes a while, so kills land mid-write.
  std::string fixture = "[keep]\n";
  for (int i = 0; i < 4000; ++i) fixture += "entry" + std::to_string(i) + "=value\n";
  fixture += "[s]\nk=old\n";
  WriteFile(file_, fixture);
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    cstest::Signal writing;
    Child writer("EndlessWriter", {file_, writing.Token()});
    ASSERT_TRUE(writing.Receive()) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
    writer.Kill();
    ASSERT_EQ(writer.Wait(), 128 + 9);
    const std::string content = ReadFile(file_);
    ASSERT_TRUE(content == fixture ||
                content == fixture.substr(0, fixture.size() - 4) + "new-value-longer\n")
        << "round " << round << ": " << content.size() << " bytes";
  }
  // The lock died with the writer: the next write goes through.
  EXPECT_TRUE(Put("s", "after", "1"));
  EXPECT_EQ(Get("s", "after"), "1");
}

TEST_F(ProfileTest, ReaderSeesAnotherProcesssWriteAtOnce) {
  WriteFile(file_, "[s]\nk=aaaa\n");
  AgeFile();
  ASSERT_EQ(Get("s", "k"), "aaaa");
  for (const char* value : {"bbbb", "cccc", "dddd"}) {  // same size, one after the other
    Child writer("ValueWriter", {file_, "s", "k", value});
    ASSERT_EQ(writer.WaitFor(60), 0);
    EXPECT_EQ(Get("s", "k"), value);
  }
}

TEST_F(ProfileTest, ReaderSeesOutsideEditsAtOnce) {
  // Each edit comes right after a read, inside one timestamp tick, and keeps the size.
  WriteFile(file_, "[s]\nk=aaaa\n");
  ASSERT_EQ(Get("s", "k"), "aaaa");
  // edited in place, as a text editor that overwrites its file does
  ASSERT_TRUE(PatchInPlace(file_, 6, "bbbb"));
  EXPECT_EQ(Get("s", "k"), "bbbb");
  // Replaced by a rename, as editors that write a new file do.
  WriteFile(WinFile("edit.tmp"), "[s]\nk=cccc\n");
  ASSERT_TRUE(MoveOver(WinFile("edit.tmp"), file_));
  EXPECT_EQ(Get("s", "k"), "cccc");
  // And the same once the cached copy is old enough to be trusted.
  AgeFile();
  EXPECT_EQ(Get("s", "k"), "cccc");
  WriteFile(file_, "[s]\nk=dddd\n");
  EXPECT_EQ(Get("s", "k"), "dddd");
  std::filesystem::remove(file_);
  EXPECT_EQ(Get("s", "k", "gone"), "gone");
}

TEST_F(ProfileTest, ForkedChildDoesNotTakeTheParentsChangeNotices) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: fork";
#else
  WriteFile(file_, "[s]\nk=aaaa\n");
  AgeFile();
  ASSERT_EQ(Get("s", "k"), "aaaa");
  WriteFile(file_, "[s]\nk=bbbb\n");  // an outside edit the parent has not looked at yet
  Child reader([&] { return Get("s", "k") == "bbbb" ? 0 : 1; });
  ASSERT_EQ(reader.Wait(), 0);
  EXPECT_EQ(Get("s", "k"), "bbbb");
#endif
}

TEST_F(ProfileTest, ReaderSeesADirectoryOnThePathReplaced) {
  file_ = WinDir() + "/a/b/test.ini";
  WriteFile(file_, "[s]\nk=aaaa\n");
  AgeFile();
  ASSERT_EQ(Get("s", "k"), "aaaa");
  std::filesystem::rename(WinDir() + "/a", WinDir() + "/old");
  WriteFile(file_, "[s]\nk=bbbb\n");
  EXPECT_EQ(Get("s", "k"), "bbbb");
}

TEST_F(ProfileTest, UnwatchedDirectoryIsCheckedThroughTheFile) {
  // A relative path is never watched (it moves with the working directory).
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(WinDir());
  file_ = "rel/test.ini";
  WriteFile(file_, "[s]\nk=aaaa\n");
  AgeFile();
  EXPECT_EQ(Get("s", "k"), "aaaa");
  WriteFile(file_, "[s]\nk=bbbb\n");
  EXPECT_EQ(Get("s", "k"), "bbbb");
  std::filesystem::current_path(old_cwd);
}

TEST_F(ProfileTest, FilesNamedUpToTheNameLimitCanBeWrittenAndDeletedFrom) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' ANSI file calls stop at 260 characters for the whole path";
#else
  // The lock's and temporary's names would pass the limit with their affixes: they are
  // shortened, the same way for every process, and never collide with another file's.
  for (std::size_t length : {200u, 249u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string a = WinFile(std::string(length - 1, 'n') + "a");
    const std::string b = WinFile(std::string(length - 1, 'n') + "b");
    for (const std::string& name : {a, b}) {
      file_ = name;
      ASSERT_TRUE(Put("s", "k", name == a ? "A" : "B"));
    }
    for (const std::string& name : {a, b}) {
      file_ = name;
      EXPECT_EQ(Get("s", "k"), name == a ? "A" : "B");
      ASSERT_TRUE(Put("s", "k", nullptr));
      EXPECT_EQ(ReadFile(name), "[s]\n");
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(WinDir()))
    EXPECT_LE(e.path().filename().string().size(), 255u);
#endif
}

TEST_F(ProfileTest, SymlinkedDirectorySwitchedUnderAReaderLosesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: directory symbolic links";
#else
  // The usual atomic deploy: the directory is reached through a link that is switched.
  for (const char* v : {"/v1", "/v2"}) WriteFile(WinDir() + v + "/test.ini", "[s]\nk=green\n");
  std::filesystem::create_directory_symlink(WinDir() + "/v1", WinDir() + "/cur");
  file_ = WinDir() + "/cur/test.ini";
  AgeFile();
  ASSERT_EQ(Get("s", "k"), "green");
  std::filesystem::create_directory_symlink(WinDir() + "/v2", WinDir() + "/next");
  std::filesystem::rename(WinDir() + "/next", WinDir() + "/cur");
  ASSERT_EQ(Get("s", "k"), "green");  // now v2's, an old copy this process trusts
  AgeFile();
  Child writer("ValueWriter", {file_, "s", "k", "blue"});
  ASSERT_EQ(writer.WaitFor(30), 0);
  EXPECT_EQ(Get("s", "k"), "blue");
  // This process's own write is built from the file as it is, not from an old copy.
  ASSERT_TRUE(Put("s", "mine", "1"));
  EXPECT_EQ(ReadFile(WinDir() + "/v2/test.ini"), "[s]\nk=blue\nmine=1\n");
  EXPECT_EQ(ReadFile(WinDir() + "/v1/test.ini"), "[s]\nk=green\n");
#endif
}

// A file that can change through a name outside its directory (a second hard link, or
// a file mounted over its name) changes unseen by the directory's watch: every read
// must still see such an edit, and a write must not take the old copy for the file.
#ifndef _WIN32
// The edit made through `outside`, then read and written through `file`. 0 when every
// read saw the edit and the write of the old value came through, or, where the name
// cannot be replaced (a mount point), failed and said so; else the step's code.
int EditThroughAnotherName(const std::string& file, const std::string& outside, bool replaceable) {
  const auto get = [&] {
    char buffer[16];
    ProfileGetString("s", "k", "", buffer, sizeof buffer, file.c_str());
    return std::string(buffer);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(80));  // a copy old enough to trust
  if (get() != "aaaa") return 2;
  if (!PatchInPlace(outside, 6, "bbbb")) return 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  for (int i = 0; i < 10; ++i)
    if (get() != "bbbb") return 4;
  // Decided on the file as it is, this write changes it back, or fails: never a
  // success that changed nothing.
  const bool written = ProfileWriteString("s", "k", "aaaa", file.c_str());
  if (written != replaceable) return 5;
  if (ReadFile(file) != (replaceable ? "[s]\nk=aaaa\n" : "[s]\nk=bbbb\n")) return 6;
  return 0;
}
#endif

TEST_F(ProfileTest, FileReachableThroughAnotherNameIsCheckedThroughTheFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: hard links and mounts";
#else
  cstest::TempDir elsewhere;
  const std::string outside = elsewhere.File("settings.ini");
  WriteFile(outside, "[s]\nk=aaaa\n");
  ASSERT_EQ(::link(outside.c_str(), file_.c_str()), 0);
  EXPECT_EQ(EditThroughAnotherName(file_, outside, true), 0) << "a second hard link";

  // The second name made after the copy was read and trusted: linking tells the file,
  // not the directory the copy is watched through.
  const std::string late = WinFile("late.ini"), late_outside = elsewhere.File("late.ini");
  WriteFile(late, "[s]\nk=aaaa\n");
  AgeFile();
  char buffer[16];
  ProfileGetString("s", "k", "", buffer, sizeof buffer, late.c_str());
  ASSERT_STREQ(buffer, "aaaa");
  ASSERT_EQ(::link(late.c_str(), late_outside.c_str()), 0);
  EXPECT_EQ(EditThroughAnotherName(late, late_outside, true), 0) << "a hard link made later";

  // A single file mounted over the settings file, as containers mount theirs. In a
  // mount namespace of the child's own: the machine's mounts are never touched.
  const std::string mounted = WinFile("mounted.ini");
  WriteFile(outside, "[s]\nk=aaaa\n");
  WriteFile(mounted, "[s]\nk=none\n");
  Child child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(outside.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 77;
    return EditThroughAnotherName(mounted, outside, false);
  });
  const int status = child.WaitFor(30);
  if (status == 77) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_EQ(status, 0) << "a file mounted over the settings file";
#endif
}

// Every link on the way to the directory may be switched, not only the first or the
// last: here the directory is dir/cur -> hop/inner -> ../v1 and only `inner` changes.
TEST_F(ProfileTest, ReaderSeesAnyLinkOnThePathSwitched) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: symbolic links";
#else
  namespace fs = std::filesystem;
  const std::string base = WinDir() + "/base";
  WriteFile(base + "/v1/test.ini", "[s]\nk=green\n");
  WriteFile(base + "/v2/test.ini", "[s]\nk=blue\n");
  fs::create_directories(base + "/hop");
  fs::create_directory_symlink("../v1", base + "/hop/inner");
  fs::create_directory_symlink("hop/inner", base + "/cur");
  file_ = base + "/cur/test.ini";
  AgeFile();
  ASSERT_EQ(Get("s", "k"), "green");
  ASSERT_EQ(Get("s", "k"), "green");
  fs::create_directory_symlink("../v2", base + "/hop/next");
  fs::rename(base + "/hop/next", base + "/hop/inner");
  EXPECT_EQ(Get("s", "k"), "blue");
  // And the directory reached now is the one watched: a later change there is seen.
  AgeFile();
  Child writer("ValueWriter", {base + "/v2/test.ini", "s", "k", "red"});
  ASSERT_EQ(writer.WaitFor(30), 0);
  EXPECT_EQ(Get("s", "k"), "red");
#endif
}

// A process that moves to a mount namespace of its own after its first reads sees the
// mounts made there, over the Windows directory, from the next call on.
TEST_F(ProfileTest, MountInANamespaceEnteredAfterTheFirstReadIsSeen) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: mount namespaces";
#else
  cstest::TempDir other;
  WriteFile(file_, "[s]\nk=aaaa\n");
  WriteFile(other.File("test.ini"), "[s]\nk=bbbb\n");
  AgeFile();
  Child child([&] {
    if (Get("s", "k") != "aaaa") return 2;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(other.path().c_str(), WinDir().c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 77;
    if (Get("s", "k") != "bbbb") return 3;
    if (!Put("s", "k", "aaaa")) return 4;
    return ReadFile(other.File("test.ini")) == "[s]\nk=aaaa\n" ? 0 : 5;
  });
  const int status = child.WaitFor(30);
  if (status == 77) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(file_), "[s]\nk=aaaa\n");  // the machine's own view is untouched
#endif
}

// Threads of one process may resolve the same path in different mount namespaces. A
// call that shares one check among its reads must not take another thread's check,
// made in that thread's view, as its own.
TEST_F(ProfileTest, CallInOneMountNamespaceNeverGetsAnotherThreadsFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: mount namespaces";
#else
  cstest::TempDir other;
  WriteFile(file_, "[s]\nk=aaaa\n");
  WriteFile(other.File("test.ini"), "[s]\nk=bbbb\n");
  AgeFile();
  const cslib::port::ProfileCallScope call;
  ASSERT_EQ(Get("s", "k"), "aaaa");
  int status = 0;
  std::thread([&] {
    // unshare(CLONE_NEWNS) gives this thread alone a namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(other.path().c_str(), WinDir().c_str(), nullptr, MS_BIND, nullptr) != 0)
      status = 77;
    else
      status = Get("s", "k") == "bbbb" ? 0 : 2;
  }).join();
  if (status == 77) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Get("s", "k"), "aaaa");
#endif
}

TEST_F(ProfileTest, DirectoryReplacedDuringAnEventOverflowIsWatchedAfresh) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: inotify";
#else
  const std::string dir = WinDir() + "/w";
  file_ = dir + "/test.ini";
  WriteFile(file_, "[s]\nk=green\n");
  AgeFile();
  ASSERT_EQ(Get("s", "k"), "green");
  // More events than the queue holds (16384 by default), then the replacement, whose
  // own events are lost with the overflow.
  const std::string filler = dir + "/filler";
  for (int i = 0; i < 9000; ++i) {
    WriteFile(filler, "x");
    std::filesystem::remove(filler);
  }
  std::filesystem::rename(dir, WinDir() + "/old");
  WriteFile(file_, "[s]\nk=blue\n");
  AgeFile();
  EXPECT_EQ(Get("s", "k"), "blue");
  // Later changes in the new directory are seen too: it is the one watched now.
  AgeFile();
  Child writer("ValueWriter", {file_, "s", "k", "red"});
  ASSERT_EQ(writer.WaitFor(30), 0);
  EXPECT_EQ(Get("s", "k"), "red");
#endif
}

TEST_F(ProfileTest, ForkDuringAnotherThreadsCallGivesAUsableChildAndNoHeldLock) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: fork";
#else
  // One thread writes without pause while the main thread forks; each child uses the
  // engine at once and then lingers, holding whatever it inherited, while the parent
  // keeps writing: an inherited lock would stop the parent's writes.
  cslib::port::SetProfileLockWaitForTesting(2000);
  const std::string other = WinFile("other.ini");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, writes{0};
  std::thread busy([&] {
    for (int i = 0; !stop; ++i) {
      if (!Put("s", "k", std::to_string(i).c_str())) ++failures;
      ++writes;
    }
  });
  for (int round = 0; round < 20; ++round) {
    cstest::Signal done;
    Child child([&] {
      const bool ok = ProfileWriteString("c", "k", "1", other.c_str()) && Get("s", "k") != "";
      done.Send();
      for (;;) pause();  // lingers until killed
      return ok ? 0 : 1;
    });
    {
      cstest::Watchdog dog(child.pid(), 20);
      ASSERT_TRUE(done.Receive()) << "child " << round << " never got through";
    }
    const int before = writes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writes < before + 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(writes, before + 3) << "the parent's writes stalled behind child " << round;
    child.Kill(SIGKILL);
    child.Wait();
    if (writes < before + 3) break;
  }
  stop = true;
  busy.join();
  cslib::port::SetProfileLockWaitForTesting(0);
  EXPECT_EQ(failures, 0);
#endif
}

#ifndef _WIN32
// Forks without pause while another thread makes this process's first calls; every child
// must get through its own call at once. A child is born with whatever the other thread
// held at that instant, so set-up done lazily on a first call (a once-only initialisation
// in progress, say) would stop the child forever. Each try runs in a freshly started copy
// of this program, where nothing has been set up yet.
void ForkDuringFirstCalls() {
  int stuck = 0, failed = 0;
  std::size_t forked = 0;
  {
    const cstest::TempDir dir;
    const std::string busy_file = dir.File("busy.ini"), child_file = dir.File("child.ini");
    std::atomic<int> calls{0};
    std::thread busy([&] {
      for (int i = 0; i < 20; ++i) {
        ProfileWriteString("s", "k", std::to_string(i).c_str(), busy_file.c_str());
        ++calls;
      }
    });
    std::vector<pid_t> children;
    while (calls < 20 && children.size() < 200) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(5);  // a stuck child ends by the signal, seen below
        char value[8];
        const bool ok =
            ProfileWriteString("c", "k", "1", child_file.c_str()) &&
            ProfileGetString("c", "k", "", value, sizeof value, child_file.c_str()) == 1;
        ::_exit(ok ? 0 : 1);
      }
      if (pid > 0) children.push_back(pid);
    }
    busy.join();
    forked = children.size();
    for (const pid_t pid : children) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status))
        ++stuck;
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ++failed;
    }
  }
  std::fprintf(stderr, "%zu children, %d stuck, %d failed\n", forked, stuck, failed);
  std::_Exit(stuck == 0 && failed == 0 ? 0 : 1);
}

TEST(ProfileFork, ChildrenForkedDuringTheFirstCallsGetThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int attempt = 0; attempt < 8; ++attempt) {
    EXPECT_EXIT(ForkDuringFirstCalls(), ::testing::ExitedWithCode(0), "stuck")
        << "attempt " << attempt;
  }
}
#endif

}  // namespace
