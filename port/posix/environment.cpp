// POSIX answers for the Windows directory and the operating-system family: both
// come from the environment ($CSLIB_WINDIR, $CSLIB_OS_FAMILY), read at every call.
#include "port/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cslib::port {
namespace {

// getenv, with unset and empty both giving the empty text.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Base directories from the environment count only when absolute: a relative one would
// move the settings with the working directory, so it is ignored as if unset.
bool IsAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

std::string HomeDirectory() {
  std::string home = EnvValue("HOME");
  if (IsAbsolute(home)) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/tmp";
}

}  // namespace

std::string WindowsDirectory() {
  std::string dir = EnvValue("CSLIB_WINDIR");
  if (!dir.empty()) return dir;
  std::string state = EnvValue("XDG_STATE_HOME");
  if (!IsAbsolute(state)) state = HomeDirectory() + "/.local/state";
  return state + "/cslib";
}

std::string SystemDirectory() {
  std::string dir = WindowsDirectory();
  if (!IsPathSeparator(dir.back())) dir += kPathSeparator;
  return dir + "system32";
}

bool QueryPlatformId(unsigned long* id) noexcept {
  // Compared where it stands: the question never needs memory.
  const char* family = std::getenv("CSLIB_OS_FAMILY");
  *id = 3;  // unset or any other value: no family the library knows
  if (!family) return true;
  if (std::strcmp(family, "winnt") == 0)
    *id = 2;
  else if (std::strcmp(family, "win9x") == 0)
    *id = 1;
  else if (std::strcmp(family, "win32s") == 0)
    *id = 0;
  return true;
}

bool WriteWouldBeVirtualised(const std::string&) {
  return false;  // no system here redirects a program's writes
}

}  // namespace cslib::port
