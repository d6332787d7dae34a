// Checks of the out-pointers the memory layer writes through. Most are locals of the
// caller, which are known writable without a system call; anything else is probed.
#ifndef CSLIB_CSOBJECT_MEMCHECK_H
#define CSLIB_CSOBJECT_MEMCHECK_H

#include <cstddef>

#include "port/memprobe.h"
#include "port/threadstack.h"

namespace cslib {

// True when size bytes at p can be written (false for null).
inline bool CanWriteOut(const void* p, std::size_t size) {
  return p && (port::InLiveStack(p, size) || port::CanWrite(p, size));
}

// The size of the pointer slot an out-pointer names: every object pointer has the size
// of void* on the hosts the library builds for.
template <typename T>
constexpr std::size_t SlotSize(T* const*) {
  static_assert(sizeof(T*) == sizeof(void*), "object pointers of one size");
  return sizeof(void*);
}

}  // namespace cslib

#endif  // CSLIB_CSOBJECT_MEMCHECK_H
