// Where the calling thread's stack lies. Out-pointers handed to the library are most
// often locals of the caller; a range inside the live part of the caller's stack is
// known to be writable without asking the kernel.
//
// Each home supplies, inline (the test must run in its caller's frame, and it sits on
// every lock and allocation path), in namespace cslib::port:
//   std::uintptr_t LiveStackEnd(const void* p);
//     The top of the calling thread's stack when p lies between the frame of the
//     function this is inlined into and that top, that is in the frames of its callers;
//     0 otherwise, and 0 for code running on another stack (a signal handler on an
//     alternate stack, a coroutine on a stack of its own).
//   bool InLiveStack(const void* p, std::size_t size);
//     True when [p, p + size) lies in that live part. False says nothing: the range
//     may still be writable.
#ifndef CSLIB_PORT_THREADSTACK_H
#define CSLIB_PORT_THREADSTACK_H

// Supplied by each home, inline, in port/<home>/threadstack_inline.h.

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include "port/win32/threadstack_inline.h"
#else
#include "port/posix/threadstack_inline.h"
#endif

#endif  // CSLIB_PORT_THREADSTACK_H
