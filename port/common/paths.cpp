// Where a profile file lies: a bare name in the Windows directory, a path as given.
// OS-free (the directory itself comes from the home's environment), and shared with
// the tools so that they open exactly the file the library opens.
#include <cstring>

#include "port/environment.h"
#include "port/profile.h"

namespace cslib::port {

std::string ProfilePath(const char* file) {
  const char* name = file ? file : "WIN.INI";
  for (const char* c = name; *c; ++c)
    if (IsPathSeparator(*c)) return name;
  // Composed in place: every read of a bare name comes here.
  std::string path = WindowsDirectory();
  path.reserve(path.size() + 1 + std::strlen(name));
  if (path.empty() || !IsPathSeparator(path.back())) path += kPathSeparator;
  path += name;
  return path;
}

}  // namespace cslib::port
