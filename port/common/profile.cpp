// The Windows-shaped profile calls, mapped onto the engine's operations. Portable: the
// engine itself (port/posix/profile.cpp) does the file work.
#include "port/profile.h"

#include "port/common/ini.h"

namespace cslib::port {

// True only when section, key and value all pass the INI model's write checks; the writes call it
// first, so a refused entry never reaches a file.
bool IsProfileEntryWritable(std::string_view section, std::string_view key,
                            std::string_view value) noexcept {
  return ini::IsWritableSection(section) && ini::IsWritableKey(key) && ini::IsWritableValue(value);
}

std::size_t ProfileGetString(const char* section, const char* key, const char* default_value,
                             char* buffer, std::size_t size, const char* file) noexcept {
  // A null buffer returns 0 without reading the file. Otherwise a null section lists the sections,
  // a null key lists the section's keys (or gives the default when it has none), and anything else
  // reads one value.
  if (!buffer) return 0;
  if (!section) return ProfileReadSections(file, buffer, size);
  if (!key) return ProfileReadKeys(file, section, default_value, buffer, size);
  return ProfileReadValue(file, section, key, default_value, buffer, size);
}

bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const char* file) noexcept {
  // With a null section, only the all-null call is meaningful: it drops the cached file and always
  // succeeds. Any other null-section call returns false.
  if (!section) {
    if (!key && !value) {
      ProfileFlush(file);
      return true;
    }
    return false;
  }
  // A null key deletes the whole section, and a null value deletes just the key.
  if (!key) return ProfileDeleteSection(file, section);
  if (!value) return ProfileDeleteKey(file, section, key);
  return ProfileWriteValue(file, section, key, value);
}

}  // namespace cslib::port
