// Program start on Windows: CreateProcessA with a command line quoted so that the C
// run time of the new program splits it back into the same arguments. The new
// process inherits the caller's standard handles and no other; the library closes
// its handles to it at once. Readiness is WaitForInputIdle's.
#include "port/process.h"

#include <windows.h>

#include <memory>
#include <new>

namespace cslib::port {
namespace {

// One argument as the C run time reads it back: quoted when it is empty or holds a
// blank or a quote; backslashes are doubled only before a quote.
void AppendQuoted(std::string* line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, each backslash is doubled and the quote escaped.
    line->append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  // Before the closing quote, every backslash is doubled.
  line->append(backslashes * 2, '\\');
  *line += '"';
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

// An inheritable duplicate of a standard handle; null when there is none.
HANDLE InheritableCopy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

}  // namespace

bool StartProgram(const std::vector<std::string>& args, long* pid) {
  if (args.empty()) return false;
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    AppendQuoted(&line, arg);
  }
  Handle in(InheritableCopy(STD_INPUT_HANDLE));
  Handle out(InheritableCopy(STD_OUTPUT_HANDLE));
  Handle err(InheritableCopy(STD_ERROR_HANDLE));
  HANDLE list[3];
  DWORD listed = 0;
  for (HANDLE h : {in.get(), out.get(), err.get()}) {
    bool seen = false;
    for (DWORD i = 0; i < listed; ++i) seen = seen || list[i] == h;
    if (h && !seen) list[listed++] = h;
  }
  // Only the standard handles are handed down, whatever else is inheritable.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::unique_ptr<char[]> attr_memory(new char[attr_size]);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_memory.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return false;
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~ListGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (listed > 0 && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                               listed * sizeof(HANDLE), nullptr, nullptr))
    return false;

  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  startup.lpAttributeList = attrs;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, listed > 0,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                      &info))
    return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  *pid = static_cast<long>(info.dwProcessId);
  return true;
}

ReadyWait WaitUntilReadyForInput(long pid, unsigned long timeoutMs) {
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                             static_cast<DWORD>(pid)));
  if (!process.get()) return ReadyWait::kEnded;
  const DWORD wait = timeoutMs >= kNoTimeLimit ? INFINITE : static_cast<DWORD>(timeoutMs);
  const DWORD result = WaitForInputIdle(process.get(), wait);
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return ReadyWait::kEnded;
  if (result == WAIT_TIMEOUT) return ReadyWait::kTimedOut;
  // A program without a message queue (a console program) has nothing to wait for:
  // Windows answers at once, and so does this.
  return ReadyWait::kReady;
}

}  // namespace cslib::port
