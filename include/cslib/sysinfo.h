// System information: the processor class, the floating-point unit and the
// directory printer drivers are installed in. The operating-system family query,
// CSGetOSVersion, is in cslib/frame.h.
#ifndef CSLIB_SYSINFO_H
#define CSLIB_SYSINFO_H

#include "cslib/export.h"

// Processor classes, as CSSystemArchitecture reports them.
enum TQZSysArch {
  SysArch386 = 2,     // Intel architecture, reported as a 386
  SysArch486 = 3,     // Intel architecture, reported as a 486
  SysArchX86 = 4,     // any later Intel-architecture processor without MMX
  SysArchX86Mmx = 5,  // any later Intel-architecture processor with MMX
  SysArchNotX86 = 6   // any other architecture
};

CSLIB_C_BEGIN

// The processor class. x86 and x86-64 are the Intel architecture; every other
// architecture is SysArchNotX86. Cannot fail.
CSLIB_API TQZSysArch CSSystemArchitecture(void);

// 1 when an x87 floating-point unit answers, else 0 (always 0 when not x86). The
// test runs on a freshly initialised unit; the caller's x87 state is kept.
CSLIB_API int CSHaveFloatingPoint(void);

// The printer-driver directory. On Windows NT (CSLIB_OS_FAMILY=winnt) it is
// "<system directory>/spool/drivers/w32x86/2", on every other family the system
// directory itself. With a null buffer: the size in bytes the path needs,
// terminator included. Otherwise the buffer must be writable over that size plus
// one byte; the path's length is returned, or 0 (buffer untouched) on failure.
CSLIB_API unsigned short CSGetPrinterDriverDirectory(char* buffer);

// The Windows directory the library keeps its files in, read afresh at each call:
// $CSLIB_WINDIR when set and not empty, else the system's own on Windows and a per-user
// directory elsewhere ($XDG_STATE_HOME/cslib, else ~/.local/state/cslib), without a
// trailing separator. As GetWindowsDirectoryA answers: the path's length when it fits
// in size bytes with its terminator; the size needed, terminator included, when buffer
// is null or smaller (nothing written); 0 on failure (an unwritable buffer, no memory).
// The directory need not exist yet: the first write below it creates it.
CSLIB_API unsigned int CSGetWindowsDirectory(char* buffer, unsigned int size);
// The system directory, "system32" in the Windows directory, answered as
// CSGetWindowsDirectory answers. CSGetPrinterDriverDirectory is built on it.
CSLIB_API unsigned int CSGetSystemDirectory(char* buffer, unsigned int size);

CSLIB_C_END

#endif  // CSLIB_SYSINFO_H
