// The C run-time heap and the address space on Windows: _msize and _heapchk of the
// C run time the library is linked with, and the free regions of the address space.
#include "port/heap.h"

#include <malloc.h>
#include <cstdint>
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
  // The free regions of the user address space, as VirtualQuery walks them: what is
  // reserved counts as taken, whatever the system's memory status makes of it.
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const auto lowest = reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress);
  const auto highest = reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress);
  std::uint64_t free_bytes = 0;
  for (std::uintptr_t at = lowest; at < highest;) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) != sizeof region)
      break;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (end <= at) break;
    if (region.State == MEM_FREE) free_bytes += end - at;
    at = end;
  }
  // A 64-bit process has terabytes: the answer is held at what the type carries.
  const std::uint64_t most = static_cast<unsigned long>(-1);
  return static_cast<unsigned long>(free_bytes < most ? free_bytes : most);
}

}  // namespace cslib::port
