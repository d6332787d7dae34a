// The registry on Windows: not yet done. Every operation fails with the answer for a
// database that cannot be opened, so callers see a failure, never an empty registry.
#include "port/registry.h"

namespace cslib::port {

long OpenRegistryKey(RegHandle, const char*, RegHandle* key) noexcept {
  if (key) *key = nullptr;
  return kRegCannotOpen;
}

long CreateRegistryKey(RegHandle, const char*, RegHandle* key, bool* created) noexcept {
  if (key) *key = nullptr;
  if (created) *created = false;
  return kRegCannotOpen;
}

long CloseRegistryKey(RegHandle) noexcept {
  return kRegInvalidHandle;
}

long SetRegistryValue(RegHandle, const char*, unsigned long, const void*, unsigned long) noexcept {
  return kRegCannotOpen;
}

long QueryRegistryValue(RegHandle, const char*, unsigned long*, void*, unsigned long*) noexcept {
  return kRegCannotOpen;
}

long EnumRegistrySubkey(RegHandle, unsigned long, char*, unsigned long) noexcept {
  return kRegCannotOpen;
}

long DeleteRegistryValue(RegHandle, const char*) noexcept {
  return kRegCannotOpen;
}

long DeleteRegistryKey(RegHandle, const char*) noexcept {
  return kRegCannotOpen;
}

void SetNextRegistryHandleTag(std::uint32_t) {}

}  // namespace cslib::port
