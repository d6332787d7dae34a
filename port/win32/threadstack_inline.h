// The Windows home's live-stack test (see port/threadstack.h): the thread's stack
// bounds read from its information block at each call, and the frame address the
// compiler gives. Included only by port/threadstack.h.
#ifndef CSLIB_PORT_WIN32_THREADSTACK_INLINE_H
#define CSLIB_PORT_WIN32_THREADSTACK_INLINE_H

#include <cstddef>
#include <cstdint>

namespace cslib::port {

// A word of the calling thread's information block (NT_TIB), at its start in the
// segment the system points at it: StackBase is one past the stack's top, StackLimit
// the lowest page committed so far (every live frame lies above it). Read afresh each
// time: a per-thread copy would be a thread-local variable, which the compiler here
// makes with malloc on a thread's first use and aborts when that fails.
#if defined(__x86_64__)
inline constexpr std::uintptr_t kTibStackBase = 0x08;
inline constexpr std::uintptr_t kTibStackLimit = 0x10;
__attribute__((always_inline)) inline std::uintptr_t TibWord(std::uintptr_t offset) {
  std::uintptr_t word;
  __asm__("movq %%gs:(%1), %0" : "=r"(word) : "r"(offset));
  return word;
}
#else
inline constexpr std::uintptr_t kTibStackBase = 0x04;
inline constexpr std::uintptr_t kTibStackLimit = 0x08;
__attribute__((always_inline)) inline std::uintptr_t TibWord(std::uintptr_t offset) {
  std::uintptr_t word;
  __asm__("movl %%fs:(%1), %0" : "=r"(word) : "r"(offset));
  return word;
}
#endif

__attribute__((always_inline)) inline std::uintptr_t LiveStackEnd(const void* p) {
  const std::uintptr_t top = TibWord(kTibStackBase);
  const std::uintptr_t bottom = TibWord(kTibStackLimit);
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  // Everything from this frame up to the top is committed and in use by live frames.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return a >= frame && a < top && frame >= bottom ? top : 0;
}

__attribute__((always_inline)) inline bool InLiveStack(const void* p, std::size_t size) {
  const std::uintptr_t end = LiveStackEnd(p);
  return end != 0 && size <= end - reinterpret_cast<std::uintptr_t>(p);
}

}  // namespace cslib::port

#endif  // CSLIB_PORT_WIN32_THREADSTACK_INLINE_H
