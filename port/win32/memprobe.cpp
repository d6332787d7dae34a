// Pointer probes on Windows. A range in the live part of the caller's stack is answered
// from the stack's bounds; any other range is asked of VirtualQuery, region by region:
// committed pages whose protection allows the access, never a guard page. Nothing is
// read or written through the pointer, so nothing here can fault.
#include "port/memprobe.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "port/threadstack.h"

namespace cslib::port {
namespace {

bool Allows(DWORD protect, bool write) {
  if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD base = protect & 0xFF;
  if (write)
    return base == PAGE_READWRITE || base == PAGE_WRITECOPY || base == PAGE_EXECUTE_READWRITE ||
           base == PAGE_EXECUTE_WRITECOPY;
  return base == PAGE_READONLY || base == PAGE_READWRITE || base == PAGE_WRITECOPY ||
         base == PAGE_EXECUTE_READ || base == PAGE_EXECUTE_READWRITE ||
         base == PAGE_EXECUTE_WRITECOPY;
}

// The end of the accessible run of regions that starts at a, looking no further than
// limit; a itself when the page holding a does not allow the access.
std::uintptr_t AccessibleEnd(std::uintptr_t a, std::uintptr_t limit, bool write) {
  std::uintptr_t at = a;
  while (at < limit) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) != sizeof info)
      break;
    if (info.State != MEM_COMMIT || !Allows(info.Protect, write)) break;
    const std::uintptr_t end =
        reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (end <= at) break;  // the top of the address space
    at = end;
  }
  return at < limit ? at : limit;
}

bool KernelAllows(const void* p, std::size_t size, bool write) {
  if (!p) return false;
  if (size == 0) return true;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (a + size < a) return false;
  return AccessibleEnd(a, a + size, write) == a + size;
}

// The length of the text at p, reading only inside regions VirtualQuery calls readable,
// looking at no more than max characters; -1 when a character before the terminator
// (or before max) cannot be read.
constexpr std::uintptr_t kStretch = 64 * 1024;

template <typename Char>
long ReadableLength(const Char* p, std::size_t max) {
  if (!p) return -1;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  std::size_t n = 0;
  std::uintptr_t readable_end = start;
  while (n < max) {
    const std::uintptr_t at = start + n * sizeof(Char);
    if (at < start) return -1;  // ran off the end of the address space
    if (at + sizeof(Char) > readable_end || at + sizeof(Char) < at) {
      // The next stretch, at least one whole character long; asked a bounded stretch
      // at a time, since most texts end within their first page.
      const std::uintptr_t limit = at + kStretch > at ? at + kStretch : UINTPTR_MAX;
      const std::uintptr_t end = AccessibleEnd(at, limit, false);
      if (end < at + sizeof(Char) || end == at) return -1;
      readable_end = end;
    }
    if (p[n] == 0) return static_cast<long>(n);
    ++n;
  }
  return static_cast<long>(max);
}

}  // namespace

bool KernelCanRead(const void* p, std::size_t size) {
  return KernelAllows(p, size, false);
}

bool KernelCanWrite(const void* p, std::size_t size) {
  return KernelAllows(p, size, true);
}

bool CanRead(const void* p, std::size_t size) {
  if (p && InLiveStack(p, size)) return true;
  return KernelAllows(p, size, false);
}

bool CanWrite(const void* p, std::size_t size) {
  if (p && InLiveStack(p, size)) return true;
  return KernelAllows(p, size, true);
}

long ReadableStrlen(const char* p) {
  return ReadableLength(p, static_cast<std::size_t>(-1));
}

long ReadableWcslen(const wchar_t* p) {
  return ReadableLength(p, static_cast<std::size_t>(-1));
}

long ReadableStrnlen(const char* p, std::size_t max) {
  return ReadableLength(p, max);
}

long ReadableWcsnlen(const wchar_t* p, std::size_t max) {
  return ReadableLength(p, max);
}

// Copies bytes of a range CanRead has approved that belongs to no object the caller may
// name: volatile loads, which the compiler neither merges into a library call nor drops.
void LoadProbed(const void* from, void* to, std::size_t n) {
  const auto* src = static_cast<const volatile unsigned char*>(from);
  auto* dst = static_cast<unsigned char*>(to);
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace cslib::port
