// Child processes for tests: forked on POSIX; on Windows the test program started again
// with the name of the body to run, which it runs before any test and then leaves.
// Named bodies are registered at static initialisation, so every process knows them.
#include "support/child.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "support/testenv.h"

namespace cstest {
namespace {

constexpr int kUnknownBody = 254;
[[maybe_unused]] constexpr int kSigKill = 9;  // a killed child exits as SIGKILL would (Windows)

std::map<std::string, ChildBody>& Bodies() {
  static std::map<std::string, ChildBody> bodies;
  return bodies;
}

ChildBody FindBody(const std::string& name) {
  const auto it = Bodies().find(name);
  return it == Bodies().end() ? nullptr : it->second;
}

}  // namespace

ChildBodyRegistration::ChildBodyRegistration(const char* name, ChildBody body) {
  Bodies()[name] = body;
}

#ifdef _WIN32

namespace {

// The argument that tells a started test program which body to run. The body's
// arguments follow it in hexadecimal, so that no byte of theirs needs quoting.
constexpr char kChildFlag[] = " --cstest-child ";

std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out.empty() ? "-" : out;  // an empty argument still takes its place
}

std::string Unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(' ', at);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > at) words.push_back(text.substr(at, stop - at));
    at = stop + 1;
  }
  return words;
}

[[noreturn]] void Leave(int code) {
  std::fflush(nullptr);
  // As _exit on POSIX: nothing of the test program's static state is torn down.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) {
  }
}

// Runs the body named on the command line in a started child, before any test and
// after every static initialiser (so every body is registered).
class ChildRunner : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string line = GetCommandLineA();
    const std::size_t at = line.find(kChildFlag);
    if (at == std::string::npos) return;
    std::vector<std::string> words = Words(line.substr(at + sizeof kChildFlag - 1));
    if (words.empty()) Leave(kUnknownBody);
    const ChildBody body = FindBody(words[0]);
    if (!body) Leave(kUnknownBody);
    ApplyRegistrySandbox();
    ChildArgs args;
    for (std::size_t i = 1; i < words.size(); ++i) args.push_back(Unhex(words[i]));
    Leave(body(args));
  }
};

::testing::Environment* const runner = ::testing::AddGlobalTestEnvironment(new ChildRunner);

}  // namespace

Child::Child(const char* name, const ChildArgs& args) {
  (void)runner;
  Start(name, args);
}

void Child::Start(const char* name, const ChildArgs& args) {
  char program[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string command = "\"" + std::string(program, length > MAX_PATH ? 0 : length) + "\"";
  // Only the current test, so that the child's own test listing stays short.
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
    command += std::string(" --gtest_filter=") + test->test_suite_name() + "." + test->name();
  command += kChildFlag;
  command += name;
  for (const std::string& arg : args) command += " " + Hex(arg);

  std::fflush(nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Inherits the handles made inheritable: the sending ends of Signals.
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
    reaped_ = true;
    status_ = 255;
    return;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = static_cast<pid_t>(info.dwProcessId);
}

Child::~Child() {
  if (!reaped_) {
    Kill();
    Wait();
  }
  if (process_) CloseHandle(process_);
}

int Child::Wait() {
  if (reaped_) return status_;
  reaped_ = true;
  DWORD code = 255;
  if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process_, &code))
    code = 255;
  return status_ = static_cast<int>(code);
}

int Child::WaitFor(int seconds) {
  if (reaped_) return status_;
  if (WaitForSingleObject(process_, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0)
    return Wait();
  Kill();
  Wait();
  return status_ = kHung;
}

void Child::Kill() {
  if (!reaped_) TerminateProcess(process_, 128 + kSigKill);
}

Signal::Signal() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) read = write = nullptr;
  EXPECT_NE(read, nullptr) << "CreatePipe failed";
  // Only the sending end goes to children.
  if (read) SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  ends_[0] = reinterpret_cast<std::intptr_t>(read);
  ends_[1] = reinterpret_cast<std::intptr_t>(write);
}

Signal::~Signal() {
  if (ends_[0]) CloseHandle(reinterpret_cast<HANDLE>(ends_[0]));
  if (ends_[1]) CloseHandle(reinterpret_cast<HANDLE>(ends_[1]));
}

void Signal::Send() {
  Send(Token());
}

void Signal::Send(const std::string& token) {
  DWORD written = 0;
  const auto end = reinterpret_cast<HANDLE>(std::strtoll(token.c_str(), nullptr, 10));
  EXPECT_TRUE(::WriteFile(end, "x", 1, &written, nullptr) && written == 1);
}

std::string Signal::Token() const {
  return std::to_string(ends_[1]);
}

bool Signal::Receive() {
  // The receiver gives up its own sending end, so that the read ends (false) once the
  // senders are gone instead of waiting on a pipe this process still holds open.
  if (ends_[1]) CloseHandle(reinterpret_cast<HANDLE>(ends_[1]));
  ends_[1] = 0;
  char c;
  DWORD got = 0;
  return ::ReadFile(reinterpret_cast<HANDLE>(ends_[0]), &c, 1, &got, nullptr) && got == 1;
}

struct Watchdog::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool off = false;
  HANDLE process = nullptr;
  std::thread thread;
};

Watchdog::Watchdog(pid_t pid, int seconds) : state_(new State) {
  State* state = state_;
  state->process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  state->thread = std::thread([state, seconds] {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->changed.wait_for(lock, std::chrono::seconds(seconds),
                                 [state] { return state->off; }) &&
        state->process)
      TerminateProcess(state->process, 128 + kSigKill);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->off = true;
  }
  state_->changed.notify_all();
  state_->thread.join();
  if (state_->process) CloseHandle(state_->process);
  delete state_;
}

#else  // POSIX

Child::Child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  if (pid_ < 0) {
    reaped_ = true;
    status_ = 255;
  }
}

Child::Child(const char* name, const ChildArgs& args) {
  Start(name, args);
}

void Child::Start(const char* name, const ChildArgs& args) {
  const ChildBody body = FindBody(name);
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int code = body ? body(args) : kUnknownBody;
    std::fflush(nullptr);
    _exit(code);
  }
  if (pid_ < 0) {
    reaped_ = true;
    status_ = 255;
  }
}

Child::~Child() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

int Child::Wait() {
  if (reaped_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r < 0) return status_ = 255;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

int Child::WaitFor(int seconds) {
  if (reaped_) return status_;
  for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 5) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    if (r < 0 && errno != EINTR) {
      reaped_ = true;
      return status_ = 255;
    }
    usleep(5000);
  }
  kill(pid_, SIGKILL);
  Wait();
  return status_ = kHung;
}

void Child::Kill(int signal) {
  if (!reaped_) kill(pid_, signal);
}

void Child::Kill() {
  Kill(SIGKILL);
}

Signal::Signal() {
  int fds[2];
  if (pipe(fds) != 0) fds[0] = fds[1] = -1;
  EXPECT_GE(fds[0], 0) << "pipe failed";
  ends_[0] = fds[0];
  ends_[1] = fds[1];
}

Signal::~Signal() {
  close(static_cast<int>(ends_[0]));
  if (ends_[1] >= 0) close(static_cast<int>(ends_[1]));
}

void Signal::Send() {
  EXPECT_EQ(write(static_cast<int>(ends_[1]), "x", 1), 1);
}

void Signal::Send(const std::string& token) {
  EXPECT_EQ(write(std::atoi(token.c_str()), "x", 1), 1);
}

std::string Signal::Token() const {
  return std::to_string(ends_[1]);
}

bool Signal::Receive() {
  // The receiver gives up its own sending end, so that the read ends (false) once the
  // senders are gone instead of waiting on a pipe this process still holds open.
  if (ends_[1] >= 0) close(static_cast<int>(ends_[1]));
  ends_[1] = -1;
  char c;
  return read(static_cast<int>(ends_[0]), &c, 1) == 1;
}

struct Watchdog::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool off = false;
  std::thread thread;
};

Watchdog::Watchdog(pid_t pid, int seconds) : state_(new State) {
  State* state = state_;
  state->thread = std::thread([state, pid, seconds] {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->changed.wait_for(lock, std::chrono::seconds(seconds),
                                 [state] { return state->off; }))
      kill(pid, SIGKILL);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->off = true;
  }
  state_->changed.notify_all();
  state_->thread.join();
  delete state_;
}

#endif

}  // namespace cstest
