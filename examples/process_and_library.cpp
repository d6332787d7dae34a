// How-to: start a program and load a module. CSCreateProcess takes a Windows command
// line and can wait until the program is ready for input; CSLoadLibrary and
// CSGetProcAddress load a shared object and find a procedure by its plain name.
// Usage: process_and_library <path of example_plugin's shared object>
#include <cslib.h>

#include <cstdio>
#include <string>

namespace {

int failures = 0;
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "process_and_library: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: process_and_library MODULE\n");
    return 2;
  }

  // Timeout 0: returns once the program runs. The program is not this one's child and
  // goes on running in every case.
  Check(CSCreateProcess("sleep 0", 0, 0) == CSOk, "sleep was not started");
  // With a timeout: 0 once the program sits waiting (a sleep counts), -2803 when it
  // ended first or could not be started, -2804 when it stayed busy past the timeout.
  Check(CSCreateProcess("sleep 3", 0, 20000) == CSOk, "sleep was not seen ready");
  Check(CSCreateProcess("\"no such program\" x", 0, 1000) == CSErrCreateProcess,
        "a missing program was not -2803");

  // The handle is a number the library hands out; any other gives the failure code.
  std::string path = argv[1];
  unsigned long module = 0;
  Check(CSLoadLibrary(path.data(), &module) == CSOk && module != 0, "the module was not loaded");
  int (*answer)() = nullptr;
  char procedure[] = "PluginAnswer";
  Check(CSGetProcAddress(module, procedure, &answer) == CSOk && answer && answer() == 42,
        "the procedure was not found");
  char missing[] = "NoSuchProcedure";
  Check(CSGetProcAddress(module, missing, &answer) == CSErrProcNotFound && !answer,
        "a missing procedure was not -2802");
  Check(CSFreeLibrary(module) == CSOk, "the module was not freed");
  Check(CSFreeLibrary(module) == CSErrFreeLibrary, "a freed handle was not refused");

  if (failures == 0) std::puts("process_and_library: ok");
  return failures == 0 ? 0 : 1;
}
