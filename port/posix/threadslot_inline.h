// The POSIX home's calling convention for thread-slot release functions (see
// port/threadslot.h): the platform's own, as thread-specific data destructors have.
// Included only by port/threadslot.h.
#ifndef CSLIB_PORT_POSIX_THREADSLOT_INLINE_H
#define CSLIB_PORT_POSIX_THREADSLOT_INLINE_H

#define CSLIB_SLOT_RELEASE

#endif  // CSLIB_PORT_POSIX_THREADSLOT_INLINE_H
