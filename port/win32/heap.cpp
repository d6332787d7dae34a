// The C run-time heap and the address space on Windows: _msize and _heapchk of the
// C run time the library is linked with, and the virtual address space still free.
#include "port/heap.h"

#include <malloc.h>
#include <windows.h>

namespace cslib::port {

std::size_t HeapUsableSize(void* p) {
  return p ? _msize(p) : 0;
}

bool HeapIsSound() {
  const int state = _heapchk();
  return state == _HEAPOK || state == _HEAPEMPTY;
}

unsigned long FreeAddressSpace() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  // A 64-bit process has terabytes: the answer is held at what the type carries.
  const DWORDLONG most = static_cast<unsigned long>(-1);
  return static_cast<unsigned long>(status.ullAvailVirtual < most ? status.ullAvailVirtual
                                                                  : most);
}

}  // namespace cslib::port
