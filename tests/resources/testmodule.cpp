// A module for the library tests: a procedure to look up, and resources built in
// from testmodule.rc.
#include <cstdlib>

#ifdef _WIN32
#define TEST_MODULE_EXPORT __declspec(dllexport)
#else
#define TEST_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TEST_MODULE_EXPORT int CSTestModuleAnswer() {
  return 42;
}

// Uses the C library, so the module depends on it: its symbols must not be taken
// for the module's own.
extern "C" TEST_MODULE_EXPORT void* CSTestModuleBuffer() {
  return std::malloc(1);
}
