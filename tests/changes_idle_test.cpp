// A watcher that waits costs nothing: run under strace, a watching process makes no
// system call at all while nothing changes (it sits in its one wait), and still sees
// the change that ends the quiet. The quiet spans more than the interval a fallback
// check would use, so a watcher that polled, or woke itself, shows up. Entries coming
// and going in a directory on the watched path wake a watcher too (to see whether the
// path still leads where it did), so the Windows directory here lies in the build tree,
// away from the busy temporary directory.
#include <cslib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port/changes.h"
#include "support/testenv.h"

extern char** environ;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool HaveStrace() {
  return std::system("strace -V >/dev/null 2>&1") == 0;
}

// Reads one line from fd (blocking; the program watchdog bounds it).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The system calls strace logged (-ttt: "pid seconds.micros call(...") that began
// within [from, to].
std::vector<std::string> CallsBetween(const std::string& log, double from, double to) {
  std::vector<std::string> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long pid = 0;
    double when = 0;
    if (!(fields >> pid >> when)) continue;
    if (when >= from && when <= to) calls.push_back(line);
  }
  return calls;
}

// A Windows directory of the test's own below the working directory.
class QuietWinDir {
 public:
  QuietWinDir()
      : path_(
            std::filesystem::absolute("changes-idle-" + std::to_string(::getpid()), ec_).string()),
        made_(std::filesystem::create_directory(path_, ec_)),
        windir_("CSLIB_WINDIR", path_.c_str()),
        family_("CSLIB_OS_FAMILY", "unknown") {}
  ~QuietWinDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  bool made() const { return made_; }

 private:
  std::error_code ec_;
  std::string path_;
  bool made_;
  cstest::ScopedEnv windir_;
  cstest::ScopedEnv family_;
};

class ChangesIdleTest : public ::testing::TestWithParam<const char*> {
 protected:
  cstest::ProgramWatchdog watchdog_{120};
  QuietWinDir windir_;
};

TEST_P(ChangesIdleTest, AWaitingWatcherMakesNoSystemCallUntilSomethingChanges) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(windir_.made());
  const std::string mode = GetParam();
  cstest::TempDir io;
  const std::string log = io.File("strace.log");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The leak checker of a sanitized build cannot work under ptrace: off for the helper.
  std::vector<std::string> args{"strace", "-f", "-qq",
                                "-ttt",   "-E", "ASAN_OPTIONS=detect_leaks=0",
                                "-o",     log,  CHANGES_IDLE_HELPER,
                                mode};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "strace", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  ASSERT_EQ(ReadLine(out[0]), "armed");
  // Once armed, the watcher goes into its wait at once; the window opens a little later
  // and lasts longer than the fallback's interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double from = Now();
  std::this_thread::sleep_for(
      std::chrono::milliseconds(cslib::port::kChangeCheckIntervalMs * 3 / 2));
  const double to = Now();

  if (mode == "store") {
    CISErr r = CISErrFailed;
    CrossInstanceStore store(r, "Idle", CISTypeMachine, "");
    ASSERT_EQ(r, CISOk);
    ASSERT_EQ(store.StoreStr("Key", "stop"), CISOk);
  } else {
    CISStringList list;
    ASSERT_EQ(list.Add("Software\\Idle"), CISStrOk);
    CISRegErr r = CISRegErrFailed;
    CISReg reg(&r, "HKEY_LOCAL_MACHINE", &list);
    ASSERT_EQ(r, CISRegOk);
    ASSERT_EQ(reg.Store("Key", "stop", CISsamNormal), CISRegOk);
  }
  EXPECT_EQ(ReadLine(out[0]), "Key=stop");
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::vector<std::string> quiet = CallsBetween(log, from, to);
  std::string shown;
  for (const std::string& c : quiet) shown += c + "\n";
  EXPECT_TRUE(quiet.empty()) << "system calls while nothing changed:\n" << shown;
  // The log is the watcher's: its wait is in it, and it woke for the change.
  const std::vector<std::string> all = CallsBetween(log, 0, 1e18);
  bool waited = false;
  for (const std::string& c : all) waited = waited || c.find("epoll_wait(") != std::string::npos;
  EXPECT_TRUE(waited);
}

INSTANTIATE_TEST_SUITE_P(StoreAndRegistry, ChangesIdleTest, ::testing::Values("store", "reg"));

}  // namespace
