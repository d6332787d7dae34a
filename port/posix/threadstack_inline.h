// The POSIX home's live-stack test (see port/threadstack.h): the thread's stack bounds
// in initial-exec TLS, asked of the thread library once, and the frame address the
// compiler gives. Included only by port/threadstack.h.
#ifndef CSLIB_PORT_POSIX_THREADSTACK_INLINE_H
#define CSLIB_PORT_POSIX_THREADSTACK_INLINE_H

#include <cstddef>
#include <cstdint>

namespace cslib::port {

// The calling thread's stack is [tStackBase, tStackTop). The top is 0 until the thread
// first asks, 1 when its stack could not be told. Plain per-thread data (no
// initialisation guard), in the static TLS block so that reading it is one load.
extern __thread std::uintptr_t tStackTop __attribute__((tls_model("initial-exec")));
extern __thread std::uintptr_t tStackBase __attribute__((tls_model("initial-exec")));

// Asks the thread library once per thread and records the answer in tStackTop and
// tStackBase.
std::uintptr_t LearnStackTop();

// The top of the calling thread's stack when p lies between the frame of the function
// this is inlined into and that top, that is in the frames of its callers; 0 otherwise.
// Code running on another stack (a signal handler on an alternate stack, a coroutine
// on a stack of its own) gets 0: its frame is outside the thread's stack, and what
// lies between it and the thread's top may be anything.
__attribute__((always_inline)) inline std::uintptr_t LiveStackEnd(const void* p) {
  std::uintptr_t top = tStackTop;
  if (__builtin_expect(top == 0, 0)) top = LearnStackTop();
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  // Everything from this frame up to the top is mapped and in use by live frames.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return a >= frame && a < top && frame >= tStackBase ? top : 0;
}

// True when [p, p + size) lies in the live part of the calling thread's stack, as
// LiveStackEnd tells it. False says nothing: the range may still be writable. Inline:
// it sits on every lock and allocation path.
__attribute__((always_inline)) inline bool InLiveStack(const void* p, std::size_t size) {
  const std::uintptr_t end = LiveStackEnd(p);
  return end != 0 && size <= end - reinterpret_cast<std::uintptr_t>(p);
}

}  // namespace cslib::port

#endif  // CSLIB_PORT_POSIX_THREADSTACK_INLINE_H
