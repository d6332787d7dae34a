// A pointer of each thread's own, for state a thread keeps between calls. Taking a
// thread's slot for the first time never ends the process: where the compiler's
// thread-local storage is made on a thread's first use and aborts when memory has run
// out (mingw-w64 emulates it so), the system's own per-thread slots stand in, and a
// slot the system cannot give is a result the caller sees.
#ifndef CSLIB_PORT_THREADSLOT_H
#define CSLIB_PORT_THREADSLOT_H

// Supplied by each home (POSIX: port/posix/threadslot.cpp, and the calling convention
// in port/posix/threadslot_inline.h).

// How a release function is called (CSLIB_SLOT_RELEASE): the system calls it itself.
#if defined(_WIN32)
#include "port/win32/threadslot_inline.h"
#else
#include "port/posix/threadslot_inline.h"
#endif

namespace cslib::port {

class ThreadSlot {
 public:
  // Called with a thread's non-null value when that thread ends, and, where the system
  // does so, for every thread's value when the slot is destroyed. Declared
  // CSLIB_SLOT_RELEASE.
  using Release = void(CSLIB_SLOT_RELEASE*)(void* value);

  // Meant for objects of static storage, made as the library loads; a slot the system
  // cannot give leaves Get null and Set false for good.
  explicit ThreadSlot(Release release = nullptr) noexcept;
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  void* Get() const noexcept;      // the calling thread's value; null until it sets one
  bool Set(void* value) noexcept;  // false when the system has no room for it

 private:
  unsigned long key_;
  bool ok_;
};

}  // namespace cslib::port

#endif  // CSLIB_PORT_THREADSLOT_H
