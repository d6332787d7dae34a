// Which SQLite database holds each registry root on POSIX: one file per predefined
// root under "registry" in the Windows directory, HKEY_CURRENT_USER one per user id.
#include <unistd.h>

#include "port/environment.h"
#include "port/registry.h"

namespace cslib::port {

std::string RegistryFile(RegHandle root) {
  std::string dir = WindowsDirectory();
  dir.reserve(dir.size() + 48);  // one allocation for the whole path, every root's name
  if (!dir.empty() && !IsPathSeparator(dir.back())) dir += kPathSeparator;
  dir += "registry";
  dir += kPathSeparator;
  switch (reinterpret_cast<std::uintptr_t>(root)) {
    case kRegLocalMachine:
      dir.append("machine.db");
      break;
    case kRegCurrentUser:
      dir.append("user-").append(std::to_string(::getuid())).append(".db");
      break;
    case kRegUsers:
      dir.append("users.db");
      break;
    default:
      dir.append("classes.db");
      break;
  }
  return dir;
}

}  // namespace cslib::port
