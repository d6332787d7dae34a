// The integer that carries a module, resource or mapping handle across the interface.
// It holds a pointer on every target: unsigned long where that is wide enough (every
// Linux and Unix data model, 32-bit Windows), the pointer-sized unsigned integer where
// long is narrower (64-bit Windows). Being a typedef, it changes neither the size nor
// the linkage names of anything declared with it where it is unsigned long.
#ifndef CSLIB_HANDLE_H
#define CSLIB_HANDLE_H

#include <limits.h>
#include <stdint.h>

#if UINTPTR_MAX <= ULONG_MAX
/// A module, resource or mapping handle as an integer, wide enough for a pointer.
typedef unsigned long CSHandle;
#else
/// A module, resource or mapping handle as an integer, wide enough for a pointer.
typedef uintptr_t CSHandle;
#endif

#endif  // CSLIB_HANDLE_H
