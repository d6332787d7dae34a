// Writers in several processes at once, on Windows: N processes (this program started
// again) each store W values of one key through the store, and the run prints the
// whole time, the slowest single write and the failed writes. Run it under Wine or on
// Windows with CSLIB_WINDIR set to an empty folder:
//   contention [processes] [writes per process]        (default: 4 100)
#include <cslib.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double NowMs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// One writer: prints "slowest-ms failed".
int Writer(int writes, const char* tag) {
  CISErr result = CISErrFailed;
  CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
  if (result != CISOk) return 1;
  double slowest = 0;
  int failed = 0;
  for (int i = 0; i < writes; ++i) {
    const std::string value = std::string(tag) + "-" + std::to_string(i);
    const double start = NowMs();
    if (store.StoreStr("Key", value.c_str()) != CISOk) ++failed;
    const double took = NowMs() - start;
    if (took > slowest) slowest = took;
  }
  std::printf("%.1f %d\n", slowest, failed);
  return 0;
}

struct Child {
  PROCESS_INFORMATION process{};
  HANDLE output = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // Started again with "writer", a count and a tag, the program runs as one child writer; any
  // other arguments make it the parent that starts and collects the children.
  if (argc == 4 && std::string(argv[1]) == "writer") return Writer(std::atoi(argv[2]), argv[3]);
  // std::atoi gives 0 for text that is not a number, so such an argument is refused by the check
  // below.
  const int processes = argc > 1 ? std::atoi(argv[1]) : 4;
  const int writes = argc > 2 ? std::atoi(argv[2]) : 100;
  if (processes < 1 || writes < 1) {
    std::fprintf(stderr, "usage: contention [processes] [writes per process]\n");
    return 2;
  }
  std::vector<Child> children(static_cast<std::size_t>(processes));
  // The whole time is taken from before the first child starts, so it includes process creation as
  // well as the writes.
  const double start = NowMs();
  for (int p = 0; p < processes; ++p) {
    // The pipe's handles are made inheritable so that the child can use the write end as its
    // standard output.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return 1;
    // The read end is then made not inheritable, so no child holds the parent's end of its own or
    // another child's pipe.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The program path is quoted so that a path with spaces stays one argument; the tag makes each
    // child's values distinct, e.g. "p2-17".
    std::string command = std::string("\"") + argv[0] + "\" writer " + std::to_string(writes) +
                          " p" + std::to_string(p);
    Child& child = children[static_cast<std::size_t>(p)];
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &child.process);
    // The parent closes its copy of the write end; otherwise ReadFile below would never see the
    // end of the pipe after the child exits.
    CloseHandle(write_end);
    child.output = read_end;
    if (!started) {
      std::fprintf(stderr, "contention: cannot start a writer\n");
      return 1;
    }
  }
  double slowest = 0;
  int failed = 0, lost = 0;
  for (Child& child : children) {
    std::string said;
    char chunk[128];
    DWORD got = 0;
    // The output is read to its end before the wait, so a child never waits on a full pipe while
    // the parent waits on the child.
    while (ReadFile(child.output, chunk, sizeof chunk, &got, nullptr) && got > 0)
      said.append(chunk, got);
    WaitForSingleObject(child.process.hProcess, INFINITE);
    CloseHandle(child.output);
    CloseHandle(child.process.hProcess);
    CloseHandle(child.process.hThread);
    double child_slowest = 0;
    int child_failed = 0;
    // A child that printed nothing readable, for example one whose store failed to open, is
    // counted as lost, not as failed writes.
    if (std::sscanf(said.c_str(), "%lf %d", &child_slowest, &child_failed) != 2) {
      ++lost;
      continue;
    }
    if (child_slowest > slowest) slowest = child_slowest;
    failed += child_failed;
  }
  std::printf(
      "%d processes x %d writes of one key: %.0f ms in all, slowest write %.1f ms, "
      "%d failed, %d writers lost\n",
      processes, writes, NowMs() - start, slowest, failed, lost);
  // The exit code is 1 if any write failed or any writer was lost.
  return failed > 0 || lost > 0 ? 1 : 0;
}
