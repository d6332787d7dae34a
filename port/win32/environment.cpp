// Windows answers for the Windows directory and the operating-system family: the
// system's own (GetWindowsDirectoryA, the version query), unless $CSLIB_WINDIR or
// $CSLIB_OS_FAMILY says otherwise, as tests do to run in a directory of their own.
#include "port/environment.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace cslib::port {
namespace {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string WindowsDirectory() {
  std::string dir = EnvValue("CSLIB_WINDIR");
  if (!dir.empty()) return dir;
  char buffer[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryA(buffer, sizeof buffer);
  // A directory longer than MAX_PATH is asked again with room for it.
  if (n >= sizeof buffer) {
    std::string big(n, '\0');
    const UINT m = GetWindowsDirectoryA(big.data(), n);
    if (m > 0 && m < n) return big.substr(0, m);
  } else if (n > 0) {
    return std::string(buffer, n);
  }
  return "C:\\windows";  // the call cannot fail for a running process
}

std::string SystemDirectory() {
  std::string dir = WindowsDirectory();
  if (!IsPathSeparator(dir.back())) dir += kPathSeparator;
  return dir + "system32";
}

bool QueryPlatformId(unsigned long* id) noexcept {
  const char* family = std::getenv("CSLIB_OS_FAMILY");
  if (family && *family) {
    *id = 3;
    if (std::strcmp(family, "winnt") == 0)
      *id = 2;
    else if (std::strcmp(family, "win9x") == 0)
      *id = 1;
    else if (std::strcmp(family, "win32s") == 0)
      *id = 0;
    return true;
  }
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL ok = GetVersionExA(&info);
#pragma GCC diagnostic pop
  if (!ok) return false;
  *id = info.dwPlatformId;
  return true;
}

}  // namespace cslib::port
