// Program start: Windows command-line splitting, starting real programs with and
// without waiting, programs that cannot start, and one that never becomes ready.
// Every program started writes its pid to a file, and the test kills it.
#include <cslib.h>
#ifdef _WIN32
#include <windows.h>
// The test suite keeps its name: windows.h makes CreateProcess a macro.
#undef CreateProcess
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "port/common/cmdline.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

using cstest::ReadFile;
using cstest::TempDir;

TEST(CommandLine, SplitByTheWindowsRules) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
      {"pro\"g na\"me x", {"prog name", "x"}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},  // the program's backslashes are plain
      {"p\\\" a\" b", {"p\\ a", "b"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" x", {"p", "", "x"}},
      {"p a\\\\b", {"p", "a\\\\b"}},        // backslashes not before a quote
      {"p a\\\"b", {"p", "a\"b"}},          // \" is a quote
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},  // \\" is a backslash, then quoting
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},    // \\\" is a backslash and a quote
      {"p \"a\"\"b\"", {"p", "a\"b"}},      // "" inside quotes is one quote
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"p trailing\\", {"p", "trailing\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cslib::port::SplitWindowsCommandLine(c.line), c.args);
  }
}

#ifdef _WIN32
// The program the Windows tests start is this test program itself: with
// CSLIB_PROCESS_TEST_MODE in its environment it does what the mode asks before any
// test runs. "args" writes its arguments, one a line; "sleep" writes its process id
// and sleeps. The file (CSLIB_PROCESS_TEST_OUT) is written beside and moved into place.
const bool gStartedByATest = [] {
  const char* mode = std::getenv("CSLIB_PROCESS_TEST_MODE");
  const char* out = std::getenv("CSLIB_PROCESS_TEST_OUT");
  if (!mode || !out) return false;
  const std::string mode_text = mode;
  std::string content;
  if (mode_text == "args") {
    for (int i = 1; i < __argc; ++i) content += std::string(__argv[i]) + "\n";
  } else {
    content = std::to_string(GetCurrentProcessId()) + "\n";
  }
  const std::string temp = std::string(out) + ".tmp";
  std::ofstream(temp, std::ios::binary) << content;
  MoveFileExA(temp.c_str(), out, MOVEFILE_REPLACE_EXISTING);
  if (mode_text == "sleep") Sleep(30000);
  ExitProcess(0);
}();
#endif

// Waits (bounded) for a file another process writes; its content, or empty.
std::string AwaitFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::string content = ReadFile(path);
    if (!content.empty() && content.back() == '\n') return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::string();
}

#ifdef _WIN32
std::string ThisProgram() {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

bool IsAlive(DWORD pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

// Ends the started program whose id it wrote, at the end of the test.
class StartedProgram {
 public:
  explicit StartedProgram(const std::string& pidFile) {
    const std::string text = AwaitFile(pidFile);
    pid_ = text.empty() ? 0 : static_cast<DWORD>(std::stoul(text));
  }
  ~StartedProgram() {
    if (pid_ == 0) return;
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid_);
    if (!process) return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  DWORD pid() const { return pid_; }

 private:
  DWORD pid_ = 0;
};

// Starts this program in a mode (see gStartedByATest), writing to out.
class StartedMode {
 public:
  StartedMode(const char* mode, const std::string& out)
      : mode_("CSLIB_PROCESS_TEST_MODE", mode), out_("CSLIB_PROCESS_TEST_OUT", out.c_str()) {}

 private:
  cstest::ScopedEnv mode_;
  cstest::ScopedEnv out_;
};

TEST(CreateProcess, NoCommandLineStartsNothing) {
  cstest::MappedPages none(1, PROT_NONE);
  EXPECT_EQ(CSCreateProcess(nullptr, 1, 0), CSErrCreateProcess);
  EXPECT_EQ(CSCreateProcess(none.data(), 1, 0), -2803);
  EXPECT_EQ(CSCreateProcess("", 1, 0), -2803);
  EXPECT_EQ(CSCreateProcess("  \t", 1, 100), -2803);
}

// The line is split by the library and quoted again for CreateProcess: the program's
// C run time must find the same arguments.
TEST(CreateProcess, ArgumentsReachTheProgram) {
  TempDir dir;
  const std::string out = dir.File("args");
  StartedMode mode("args", out);
  const std::string line = "\"" + ThisProgram() +
                           "\" \"two words\" back\\\\slash q\\\"uote \"\" tab\"\t\"in "
                           "\"trailing\\\\\" \"\\\\\\\"\"";
  ASSERT_EQ(CSCreateProcess(line.c_str(), 1, 0), 0);
  EXPECT_EQ(AwaitFile(out), "two words\nback\\\\slash\nq\"uote\n\ntab\tin\ntrailing\\\n\\\"\n");
}

// Starts this program sleeping, with the given timeout: the call gives expected, and
// the program runs on afterwards.
void ExpectStartedAndRunning(unsigned long timeout, long expected) {
  TempDir dir;
  StartedMode mode("sleep", dir.File("pid"));
  const std::string line = "\"" + ThisProgram() + "\"";
  EXPECT_EQ(CSCreateProcess(line.c_str(), 1, timeout), expected);
  StartedProgram program(dir.File("pid"));
  ASSERT_GT(program.pid(), 0u);
  EXPECT_TRUE(IsAlive(program.pid()));
}

TEST(CreateProcess, TimeoutZeroReturnsAtOnceAndTheProgramRuns) {
  ExpectStartedAndRunning(0, 0);
}

// A console program has no message queue to wait on: Windows takes it as ready at once.
TEST(CreateProcess, AConsoleProgramIsReadyAtOnce) {
  ExpectStartedAndRunning(10000, 0);
}

TEST(CreateProcess, TheCallerIsLeftWithoutAChild) {
  GTEST_SKIP() << "POSIX only: Windows processes have no parent that must reap them";
}

TEST(CreateProcess, ABusyProgramIsNotIdleAndKeepsRunning) {
  GTEST_SKIP() << "POSIX only: Windows tells readiness only of programs with a message queue";
}

TEST(CreateProcess, AProgramThatEndsBeforeItIsReadyIsAFailedWait) {
  GTEST_SKIP() << "POSIX only: Windows tells readiness only of programs with a message queue";
}

TEST(CreateProcess, AProgramThatCannotStartIsReported) {
  TempDir dir;
  cstest::WriteFile(dir.File("plain.txt"), "not a program\n");
  cstest::WriteFile(dir.File("garbage.exe"), std::string("MZ\x01\x02garbage", 11));
  const std::string lines[] = {
      "no-such-program-of-cslib-tests",
      "C:\\no\\such\\dir\\program.exe arg",
      "\"" + dir.File("plain.txt") + "\"",
      "\"" + dir.File("garbage.exe") + "\"",
      "\"" + dir.path() + "\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(CSCreateProcess(line.c_str(), 1, 0), CSErrCreateProcess);
    EXPECT_EQ(CSCreateProcess(line.c_str(), 1, 1000), CSErrCreateProcess);
  }
}
#else
bool IsAlive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Kills the program whose pid a started shell wrote, at the end of the test.
class StartedProgram {
 public:
  explicit StartedProgram(const std::string& pidFile) {
    const std::string text = AwaitFile(pidFile);
    pid_ = text.empty() ? 0 : std::stoi(text);
  }
  ~StartedProgram() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The programs started here are adopted by the test process (a subreaper), not by
// init, so the test can reap them: every test ends with no child left, running or
// not, and no zombie is left to an init that does not reap.
class CreateProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (int i = 0; i < 1000; ++i) {
      const pid_t r = waitpid(-1, nullptr, WNOHANG);
      if (r < 0 && errno == ECHILD) return;
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "a started program is still running";
  }
};

TEST_F(CreateProcess, NoCommandLineStartsNothing) {
  cstest::MappedPages none(1, PROT_NONE);
  EXPECT_EQ(CSCreateProcess(nullptr, 1, 0), CSErrCreateProcess);
  EXPECT_EQ(CSCreateProcess(none.data(), 1, 0), -2803);
  EXPECT_EQ(CSCreateProcess("", 1, 0), -2803);
  EXPECT_EQ(CSCreateProcess("  \t", 1, 100), -2803);
}

TEST_F(CreateProcess, ArgumentsReachTheProgramFoundOnPath) {
  TempDir dir;
  const std::string out = dir.File("args");
  // The shell writes its arguments, one a line, then moves the file into place.
  const std::string line = "sh -c \"printf '%s\\n' \\\"$@\\\" > " + out + ".tmp; mv " + out +
                           ".tmp " + out + "\" sh \"two words\" back\\\\slash q\\\"uote \"\"";
  ASSERT_EQ(CSCreateProcess(line.c_str(), 1, 0), 0);
  EXPECT_EQ(AwaitFile(out), "two words\nback\\\\slash\nq\"uote\n\n");
}

// Starts a shell that writes its pid and then runs script, with the given timeout:
// the call gives expected, and the program runs on afterwards.
void ExpectStartedAndRunning(const std::string& script, unsigned long timeout, long expected) {
  TempDir dir;
  const std::string line = "/bin/sh -c \"echo $$ > " + dir.File("pid") + "; " + script + "\"";
  EXPECT_EQ(CSCreateProcess(line.c_str(), 1, timeout), expected);
  StartedProgram program(dir.File("pid"));
  ASSERT_GT(program.pid(), 0);
  EXPECT_TRUE(IsAlive(program.pid()));
}

TEST_F(CreateProcess, TimeoutZeroReturnsAtOnceAndTheProgramRuns) {
  ExpectStartedAndRunning("exec sleep 30", 0, 0);
}

// The library reaps the process it forks itself and the program is not the
// caller's child, so a caller's wait() never meets it.
TEST_F(CreateProcess, TheCallerIsLeftWithoutAChild) {
  TempDir dir;
  const std::string line = "/bin/sh -c \"echo $$ > " + dir.File("pid") + "; exec sleep 30\"";
  cstest::Child caller([&] {
    if (CSCreateProcess(line.c_str(), 1, 0) != 0) return 1;
    errno = 0;
    if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 2;
    return 0;
  });
  EXPECT_EQ(caller.Wait(), 0);
  StartedProgram program(dir.File("pid"));
  EXPECT_GT(program.pid(), 0);
}

TEST_F(CreateProcess, WaitsUntilTheProgramSleepsWaiting) {
  ExpectStartedAndRunning("exec sleep 30", 10000, 0);
}

TEST_F(CreateProcess, ABusyProgramIsNotIdleAndKeepsRunning) {
  ExpectStartedAndRunning("while :; do :; done", 200, CSErrProcessNotIdle);
}

TEST_F(CreateProcess, AProgramThatEndsBeforeItIsReadyIsAFailedWait) {
  EXPECT_EQ(CSCreateProcess("/bin/sh -c \"exit 0\"", 1, 10000), CSErrCreateProcess);
}

// Failures after the fork (exec refusing the file) come back as well as those
// found before it.
TEST_F(CreateProcess, AProgramThatCannotStartIsReported) {
  TempDir dir;
  cstest::WriteFile(dir.File("plain.txt"), "not a program\n");
  cstest::WriteFile(dir.File("garbage"), std::string("\x7f\x01\x02garbage", 10));
  ASSERT_EQ(chmod(dir.File("garbage").c_str(), 0755), 0);
  const std::string lines[] = {
      "no-such-program-of-cslib-tests",
      "/no/such/dir/program arg",
      dir.File("plain.txt"),
      dir.File("garbage"),
      dir.path(),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(CSCreateProcess(line.c_str(), 1, 0), CSErrCreateProcess);
    EXPECT_EQ(CSCreateProcess(line.c_str(), 1, 1000), CSErrCreateProcess);
  }
}
#endif

}  // namespace
