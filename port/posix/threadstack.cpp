// The calling thread's stack bounds, asked of the thread library once per thread.
#include "port/posix/threadstack_inline.h"

#include <pthread.h>

namespace cslib::port {

__thread std::uintptr_t tStackTop __attribute__((tls_model("initial-exec"))) = 0;
__thread std::uintptr_t tStackBase __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// One past the highest address of the calling thread's stack, 0 when unknown; its
// lowest address into *bottom.
std::uintptr_t AskStackTop(std::uintptr_t* bottom) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  std::uintptr_t top = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) {
    *bottom = reinterpret_cast<std::uintptr_t>(base);
    top = *bottom + size;
  }
  pthread_attr_destroy(&attr);
  return top;
}

}  // namespace

// Out of line and cold, so that the inline check saves no registers for it.
__attribute__((noinline, cold)) std::uintptr_t LearnStackTop() {
  std::uintptr_t bottom = 0;
  const std::uintptr_t top = AskStackTop(&bottom);
  // An unknown stack is the empty range [1, 1).
  tStackBase = top != 0 ? bottom : 1;
  tStackTop = top != 0 ? top : 1;
  return tStackTop;
}

}  // namespace cslib::port
