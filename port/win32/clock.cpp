// The monotonic clock on Windows: the performance counter, scaled to microseconds.
#include "port/clock.h"

#include <windows.h>

namespace cslib::port {

std::uint64_t MonotonicTicks() {
  // Both calls always succeed on Windows XP and later; the frequency is fixed at boot.
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const auto count = static_cast<std::uint64_t>(now.QuadPart);
  // Whole seconds and the rest apart, so that the product never overflows.
  return count / frequency * kMonotonicTicksPerSecond +
         count % frequency * kMonotonicTicksPerSecond / frequency;
}

}  // namespace cslib::port
