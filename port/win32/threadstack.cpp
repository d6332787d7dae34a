// The calling thread's stack bounds on Windows, from the thread's information block:
// StackBase is one past its top, StackLimit the lowest page committed so far (every
// live frame lies above it).
#include "port/threadstack.h"

#include <windows.h>

namespace cslib::port {

__thread std::uintptr_t tStackTop __attribute__((tls_model("initial-exec"))) = 0;
__thread std::uintptr_t tStackBase __attribute__((tls_model("initial-exec"))) = 0;

// NtCurrentTeb reads the TIB through the segment register; GCC takes that read for
// one of a zero-length array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
__attribute__((noinline, cold)) std::uintptr_t LearnStackTop() {
  const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  const auto top = reinterpret_cast<std::uintptr_t>(tib->StackBase);
  const auto bottom = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
  // An unknown stack is the empty range [1, 1).
  const bool known = top != 0 && bottom < top;
  tStackBase = known ? bottom : 1;
  tStackTop = known ? top : 1;
  return tStackTop;
}
#pragma GCC diagnostic pop

}  // namespace cslib::port
