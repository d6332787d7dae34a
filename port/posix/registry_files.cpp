// Which SQLite database holds each registry root on POSIX: one file per predefined
// root under "registry" in the Windows directory, HKEY_CURRENT_USER one per user id.
#include <unistd.h>

#include "port/environment.h"
#include "port/registry.h"

namespace cslib::port {

std::string RegistryFile(RegHandle root) {
  std::string dir = WindowsDirectory();
  if (!dir.empty() && !IsPathSeparator(dir.back())) dir += kPathSeparator;
  dir += "registry";
  dir += kPathSeparator;
  switch (reinterpret_cast<std::uintptr_t>(root)) {
    case kRegLocalMachine:
      return dir + "machine.db";
    case kRegCurrentUser:
      return dir + "user-" + std::to_string(::getuid()) + ".db";
    case kRegUsers:
      return dir + "users.db";
    default:
      return dir + "classes.db";
  }
}

}  // namespace cslib::port
