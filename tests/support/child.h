// Real child processes for multi-process and crash tests. The child runs a body and
// leaves with its result as exit status; it never returns into the test. A body made
// with CSTEST_CHILD_BODY runs on every system: on POSIX in a forked child, on Windows
// in a new process of the test program itself, which runs only that body. A lambda
// body needs fork and so POSIX.
#ifndef CSLIB_TESTS_SUPPORT_CHILD_H
#define CSLIB_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cstest {

// What a named body gets from its parent: texts only, as a new process can be given
// nothing else. Shared state travels as the names of named objects, a Signal as its
// Token.
using ChildArgs = std::vector<std::string>;
using ChildBody = int (*)(const ChildArgs& args);

// Makes body known as name, in the parent and in every child (at static
// initialisation, through CSTEST_CHILD_BODY).
struct ChildBodyRegistration {
  ChildBodyRegistration(const char* name, ChildBody body);
};

// Defines a child body: CSTEST_CHILD_BODY(Holder) { ... return 0; }, with `args` in scope.
#define CSTEST_CHILD_BODY(name)                                                   \
  static int name(const ::cstest::ChildArgs& args);                               \
  static const ::cstest::ChildBodyRegistration name##_registration(#name, &name); \
  static int name([[maybe_unused]] const ::cstest::ChildArgs& args)

class Child {
 public:
#ifndef _WIN32
  // Forks; the child runs body and exits with its result (0 to 255).
  explicit Child(const std::function<int()>& body);
#endif
  // Starts the body registered as name with args; it exits with its result (0 to 255).
  // A name nobody registered makes the child exit with 254.
  Child(const char* name, const ChildArgs& args);
  ~Child();  // kills and reaps a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const {
    return pid_;
  }
  // Waits for the child; its exit status, or 128 + the signal that ended it (on
  // Windows: the code it was terminated with, 128 + the signal's number after Kill).
  int Wait();
  // The watchdog's form: waits at most `seconds`, then kills the child and gives kHung.
  static constexpr int kHung = 1000;
  int WaitFor(int seconds);
  // Ends the child at once, as SIGKILL does; Wait then gives 128 + 9.
  void Kill();
#ifndef _WIN32
  void Kill(int signal);
#endif

 private:
  void Start(const char* name, const ChildArgs& args);

  pid_t pid_ = -1;
  [[maybe_unused]] void* process_ = nullptr;  // Windows: the child's process handle
  bool reaped_ = false;
  int status_ = -1;
};

// A one-byte message from child processes to the parent (made before the children
// start): the children send, the parent receives and can no longer send.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Send();
  bool Receive();  // waits for one message; false when every sender is gone

  // The sending end as a child started after this Signal can use it, and the sending
  // by such a child.
  std::string Token() const;
  static void Send(const std::string& token);

 private:
  std::intptr_t ends_[2];  // file descriptors, or handles on Windows
};

// Kills a process that is still running when the time is up, so that a test of
// something that must not hang ends with the kill (seen in the status) instead of never.
class Watchdog {
 public:
  Watchdog(pid_t pid, int seconds);
  ~Watchdog();  // called off; the process is left alone
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace cstest

#endif  // CSLIB_TESTS_SUPPORT_CHILD_H
