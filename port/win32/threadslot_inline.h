// The Windows home's calling convention for thread-slot release functions (see
// port/threadslot.h): 32-bit Windows calls fiber-local storage callbacks as __stdcall.
// Included only by port/threadslot.h.
#ifndef CSLIB_PORT_WIN32_THREADSLOT_INLINE_H
#define CSLIB_PORT_WIN32_THREADSLOT_INLINE_H

#if defined(__i386__)
#define CSLIB_SLOT_RELEASE __attribute__((stdcall))
#else
#define CSLIB_SLOT_RELEASE
#endif

#endif  // CSLIB_PORT_WIN32_THREADSLOT_INLINE_H
