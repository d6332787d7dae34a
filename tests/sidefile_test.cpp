// The INI engine over hostile and unlucky directories: things planted at every name it
// opens beside a settings file, lock files other users could hold, a lock holder that
// never lets go, and a file system full to the last block. Every case runs in a child
// under a watchdog and must end with a clear result, no signal, no byte changed
// outside the directory and nothing lost inside it.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "port/profile.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

using cslib::port::ProfileReadValue;
using cslib::port::ProfileView;
using cslib::port::ProfileWriteValue;
using cstest::Child;
using cstest::ReadFile;
using cstest::WriteFile;

constexpr int kWatchdogSeconds = 20;
constexpr int kSkipped = 77;

std::string Read(const std::string& file, const char* key = "k") {
  char buffer[64];
  ProfileReadValue(file.c_str(), "s", key, "(default)", buffer, sizeof buffer);
  return buffer;
}

enum class Plant { kSymlink, kHardLink, kFifo, kSocket, kDirectory };

const char* Name(Plant p) {
  switch (p) {
    case Plant::kSymlink:
      return "symbolic link";
    case Plant::kHardLink:
      return "hard link";
    case Plant::kFifo:
      return "FIFO";
    case Plant::kSocket:
      return "socket";
    case Plant::kDirectory:
      return "directory";
  }
  return "?";
}

#ifdef _WIN32
// Puts the thing at path; links lead to outside. Windows has hard links and
// directories to plant; the others are POSIX things.
void PlantAt(Plant p, const std::string& path, const std::string& outside) {
  switch (p) {
    case Plant::kHardLink:
      ASSERT_TRUE(CreateHardLinkA(path.c_str(), outside.c_str(), nullptr));
      break;
    case Plant::kDirectory:
      ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
      break;
    default:
      FAIL() << "not on Windows: " << Name(p);
  }
}
#else
// Puts the thing at path; links lead to outside.
void PlantAt(Plant p, const std::string& path, const std::string& outside) {
  switch (p) {
    case Plant::kSymlink:
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
      break;
    case Plant::kHardLink:
      ASSERT_EQ(link(outside.c_str(), path.c_str()), 0);
      break;
    case Plant::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      break;
    case Plant::kSocket: {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      close(fd);
      break;
    }
    case Plant::kDirectory:
      ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
      break;
  }
}
#endif

class SideFileTest : public cstest::WinDirTest {
 protected:
  std::string file_ = WinFile("test.ini");
  std::string lock_ = WinFile(".test.ini.lock");
  std::string temp_ = WinFile(".test.ini.tmp");
  cstest::TempDir elsewhere_;
};

// args: the file. Reads it (it must hold k=old), then writes k=new; 0 when the write
// went through, 1 when it failed.
CSTEST_CHILD_BODY(PlantedWriter) {
  if (Read(args.at(0)) != "old") return 2;
  return ProfileWriteValue(args.at(0).c_str(), "s", "k", "new") ? 0 : 1;
}

TEST_F(SideFileTest, ThingsPlantedBesideTheFileAreRefusedOrReplacedNeverFollowed) {
  // At the lock's name everything is refused (the write fails, changing nothing); at the
  // temporary's name the engine removes what is there and makes its own file, except a
  // directory, which it cannot remove (the write fails).
  struct Case {
    bool at_lock;
    Plant plant;
    bool write_succeeds;
  };
#ifdef _WIN32
  const std::vector<Case> cases = {
      {true, Plant::kHardLink, false},
      {true, Plant::kDirectory, false},
      {false, Plant::kHardLink, true},
      {false, Plant::kDirectory, false},
  };
#else
  const std::vector<Case> cases = {
      {true, Plant::kSymlink, false},    {true, Plant::kHardLink, false},
      {true, Plant::kFifo, false},       {true, Plant::kSocket, false},
      {true, Plant::kDirectory, false},  {false, Plant::kSymlink, true},
      {false, Plant::kHardLink, true},   {false, Plant::kFifo, true},
      {false, Plant::kSocket, true},     {false, Plant::kDirectory, false},
  };
#endif
  const std::string outside = elsewhere_.File("victim");
  const std::string outside_text = "CSLIB outside file, 26 B\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.plant)) + (c.at_lock ? " at the lock" : " at the temporary"));
    std::filesystem::remove_all(WinDir());
    std::filesystem::create_directories(WinDir());
    WriteFile(file_, "[s]\nk=old\n");
    WriteFile(outside, outside_text);
    PlantAt(c.plant, c.at_lock ? lock_ : temp_, outside);
    Child child("PlantedWriter", {file_});
    ASSERT_EQ(child.WaitFor(kWatchdogSeconds), c.write_succeeds ? 0 : 1);
    EXPECT_EQ(ReadFile(file_), c.write_succeeds ? "[s]\nk=new\n" : "[s]\nk=old\n");
    EXPECT_EQ(ReadFile(outside), outside_text);
  }
}

// args: the file. It must not be read as settings; 0 when a write to it went through,
// 1 when it failed.
CSTEST_CHILD_BODY(NotAFileWriter) {
  const ProfileView view(args.at(0).c_str());
  if (view.ok() || Read(args.at(0)) != "(default)") return 2;
  return ProfileWriteValue(args.at(0).c_str(), "s", "k", "v") ? 0 : 1;
}

#ifdef _WIN32
// A pipe named as the settings file, whose server never answers: it is neither read nor
// waited on. (Wine gives the NUL device as an empty disk file, so it cannot stand for a
// device here.)
TEST_F(SideFileTest, AnIniFileThatIsNotARegularFileFailsWithoutWaiting) {
  const std::string pipe_name = "\\\\.\\pipe\\" + cstest::UniqueName("cslib-ini");
  const HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                       PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  Child child("NotAFileWriter", {pipe_name});
  EXPECT_EQ(child.WaitFor(kWatchdogSeconds), 1);
  CloseHandle(pipe);
}
#else
TEST_F(SideFileTest, AnIniFileThatIsNotARegularFileFailsWithoutWaiting) {
  const std::string target = elsewhere_.File("real.ini");
  for (Plant plant : {Plant::kFifo, Plant::kSocket}) {
    SCOPED_TRACE(Name(plant));
    std::filesystem::remove(file_);
    PlantAt(plant, file_, target);
    Child child("NotAFileWriter", {file_});
    ASSERT_EQ(child.WaitFor(kWatchdogSeconds), 1);
    EXPECT_EQ(std::filesystem::status(file_).type(), plant == Plant::kFifo
                                                         ? std::filesystem::file_type::fifo
                                                         : std::filesystem::file_type::socket);
  }
  // A link to a regular file is how callers point a file elsewhere: read and written
  // there, and it stays a link.
  std::filesystem::remove(file_);
  WriteFile(target, "[s]\nk=there\n");
  PlantAt(Plant::kSymlink, file_, target);
  EXPECT_EQ(Read(file_), "there");
  ASSERT_TRUE(ProfileWriteValue(file_.c_str(), "s", "k", "changed"));
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(ReadFile(target), "[s]\nk=changed\n");
  EXPECT_EQ(Read(file_), "changed");
}
#endif

TEST_F(SideFileTest, TheLockFileIsOnlyForThoseWhoMayWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: file modes";
#else
  struct Case {
    mode_t ini;
    mode_t lock;
  };
  for (const Case c : {Case{0644, 0600}, Case{0664, 0660}, Case{0666, 0666}, Case{0600, 0600},
                       Case{0444, 0000}}) {
    SCOPED_TRACE(c.ini);
    std::filesystem::remove(lock_);
    WriteFile(file_, "[s]\nk=old\n");
    ASSERT_EQ(chmod(file_.c_str(), c.ini), 0);
    ProfileWriteValue(file_.c_str(), "s", "k", "new");
    struct stat st;
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.lock);
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  }
#endif
}

TEST_F(SideFileTest, AnotherUserCanNeitherHoldUpWritesNorPlantALock) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: user ids and file modes";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(chmod(WinDir().c_str(), 0777), 0);  // a directory others may write in
  WriteFile(file_, "[s]\nk=old\n");
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  ASSERT_TRUE(ProfileWriteValue(file_.c_str(), "s", "k", "mine"));
  // The other user may read the settings but not open their lock to hold it.
  Child other([&] {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) return 3;
    if (Read(file_) != "mine") return 2;
    if (open(lock_.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 4;
    return ProfileWriteValue(file_.c_str(), "s", "k", "theirs") ? 0 : 1;
  });
  ASSERT_EQ(other.WaitFor(kWatchdogSeconds), 1);
  EXPECT_EQ(Read(file_), "mine");
  // A lock file the other user planted (regular, theirs, open to all) is refused: they
  // could hold it, or truncate it under a mapping.
  std::filesystem::remove(lock_);
  Child planter([&] {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) return 3;
    const int fd = open(lock_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 4;
    fchmod(fd, 0666);
    close(fd);
    return 0;
  });
  ASSERT_EQ(planter.WaitFor(kWatchdogSeconds), 0);
  EXPECT_FALSE(ProfileWriteValue(file_.c_str(), "s", "k", "again"));
  EXPECT_EQ(ReadFile(file_), "[s]\nk=mine\n");
  // Settings everybody may write trust everybody's lock file.
  ASSERT_EQ(chmod(file_.c_str(), 0666), 0);
  EXPECT_TRUE(ProfileWriteValue(file_.c_str(), "s", "k", "shared"));
#endif
}

// A new file open to its group (umask 002) has a lock its group may take from the
// first write on, not only once the file has been written again.
TEST_F(SideFileTest, ANewFilesGroupMayWriteItFromTheStart) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: user ids and file modes";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kOther = 54321;
  const gid_t group = getegid();
  ASSERT_EQ(chmod(WinDir().c_str(), 0775), 0);
  Child creator([&] {
    umask(002);
    return ProfileWriteValue(file_.c_str(), "s", "k", "creator") ? 0 : 1;
  });
  ASSERT_EQ(creator.WaitFor(kWatchdogSeconds), 0);
  struct stat ini, lock;
  ASSERT_EQ(stat(file_.c_str(), &ini), 0);
  ASSERT_EQ(stat(lock_.c_str(), &lock), 0);
  EXPECT_EQ(ini.st_mode & 0777, 0664u);
  EXPECT_EQ(lock.st_mode & 0777, 0660u);
  Child member([&] {
    if (setgroups(1, &group) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) return 3;
    return ProfileWriteValue(file_.c_str(), "s", "g", "member") ? 0 : 1;
  });
  ASSERT_EQ(member.WaitFor(kWatchdogSeconds), 0);
  EXPECT_EQ(ReadFile(file_), "[s]\nk=creator\ng=member\n");
#endif
}

// args: the lock file, a Signal's token. Holds the lock until killed.
CSTEST_CHILD_BODY(LockHolder) {
  cstest::HeldLock lock(args.at(0));
  if (!lock.locked()) return 1;
  cstest::Signal::Send(args.at(1));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// args: the file. Writes waiting at most 300 ms for the lock; 0 when the write went
// through, 1 when it failed.
CSTEST_CHILD_BODY(ImpatientWriter) {
  cslib::port::SetProfileLockWaitForTesting(300);
  return ProfileWriteValue(args.at(0).c_str(), "s", "k", "blocked") ? 0 : 1;
}

TEST_F(SideFileTest, AWriterWaitsForALockHolderOnlySoLong) {
  WriteFile(file_, "[s]\nk=old\n");
  ASSERT_TRUE(ProfileWriteValue(file_.c_str(), "s", "k", "before"));
  cstest::Signal holding;
  Child holder("LockHolder", {lock_, holding.Token()});
  ASSERT_TRUE(holding.Receive());
  Child writer("ImpatientWriter", {file_});
  EXPECT_EQ(writer.WaitFor(kWatchdogSeconds), 1);
  EXPECT_EQ(ReadFile(file_), "[s]\nk=before\n");
  holder.Kill();
  holder.Wait();
  EXPECT_TRUE(ProfileWriteValue(file_.c_str(), "s", "k", "after"));
}

#ifndef _WIN32
// Runs body in a child with its own mount namespace and a tiny file system mounted as
// the Windows directory; kSkipped when mounting is not allowed here.
int OnATinyFileSystem(const std::string& dir, const std::function<int()>& body) {
  Child child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("cslib-test", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
      return kSkipped;
    return body();
  });
  return child.WaitFor(kWatchdogSeconds);
}

// Fills the file system holding dir to its last block.
void Fill(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  static const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
}

TEST_F(SideFileTest, AFullDiskIsAFailedWriteNeverASignal) {
  // Settings written before the disk filled, and a lock file as an older engine left
  // it (sized but sparse), or none at all: reads still work, writes fail, nothing is
  // torn.
  const int status = OnATinyFileSystem(WinDir(), [&] {
    int failures = 0;
    for (int variant = 0; variant < 3; ++variant) {
      std::filesystem::remove_all(WinDir() + "/filler");
      std::filesystem::remove(file_);
      std::filesystem::remove(lock_);
      WriteFile(file_, "[s]\nk=old\n");
      if (variant == 1) {
        const int fd = open(lock_.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ftruncate(fd, 8) != 0) return 10;
        close(fd);
      } else if (variant == 2) {
        if (!ProfileWriteValue(file_.c_str(), "s", "k", "old")) return 11;
        if (!ProfileWriteValue(file_.c_str(), "s", "other", "1")) return 12;
      }
      Fill(WinDir());
      if (Read(file_) != "old") ++failures;
      if (ProfileWriteValue(file_.c_str(), "s", "k", "a much longer value than the old one"))
        ++failures;
      if (Read(file_) != "old") ++failures;
    }
    return failures;
  });
  if (status == kSkipped) GTEST_SKIP() << "mounting a file system is not allowed here";
  EXPECT_EQ(status, 0) << (status > 128 ? "killed by a signal" : "failures");
}
#else
TEST_F(SideFileTest, AFullDiskIsAFailedWriteNeverASignal) {
  GTEST_SKIP() << "POSIX only: a small file system mounted for the test";
}
#endif

}  // namespace
