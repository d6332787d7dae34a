// The Windows home's live-stack test (see port/threadstack.h): the thread's stack
// bounds from its information block, kept per thread once asked, and the frame
// address the compiler gives. Included only by port/threadstack.h.
#ifndef CSLIB_PORT_WIN32_THREADSTACK_INLINE_H
#define CSLIB_PORT_WIN32_THREADSTACK_INLINE_H

#include <cstddef>
#include <cstdint>

namespace cslib::port {

// The calling thread's stack is [tStackBase, tStackTop). The top is 0 until the thread
// first asks, 1 when its stack could not be told.
extern __thread std::uintptr_t tStackTop __attribute__((tls_model("initial-exec")));
extern __thread std::uintptr_t tStackBase __attribute__((tls_model("initial-exec")));

// Reads the thread's information block once per thread and records the answer.
std::uintptr_t LearnStackTop();

__attribute__((always_inline)) inline std::uintptr_t LiveStackEnd(const void* p) {
  std::uintptr_t top = tStackTop;
  if (__builtin_expect(top == 0, 0)) top = LearnStackTop();
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  // Everything from this frame up to the top is committed and in use by live frames.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return a >= frame && a < top && frame >= tStackBase ? top : 0;
}

__attribute__((always_inline)) inline bool InLiveStack(const void* p, std::size_t size) {
  const std::uintptr_t end = LiveStackEnd(p);
  return end != 0 && size <= end - reinterpret_cast<std::uintptr_t>(p);
}

}  // namespace cslib::port

#endif  // CSLIB_PORT_WIN32_THREADSTACK_INLINE_H
