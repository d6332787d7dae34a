// Where a profile file lies: a bare name in the Windows directory, a path as given, and
// where the system is not Windows, a Windows path from a root by its last component in
// the Windows directory. OS-free (the directory itself comes from the home's
// environment), and shared with the tools so that they open exactly the file the
// library opens.
#include <cstring>

#include "port/environment.h"
#include "port/profile.h"
#include "port/profile_files.h"

namespace cslib::port {

const char* ProfileNameInWindowsDirectory(const char* file) {
  const char* name = file ? file : "WIN.INI";
  const char* leaf = name;
  for (const char* c = name; *c; ++c)
    if (IsPathSeparator(*c)) leaf = c + 1;
  if (leaf == name) return name;
#ifndef _WIN32
  if (IsWindowsRootedPath(name)) return leaf;
#endif
  return nullptr;
}

std::string ProfilePath(const char* file) {
  const char* name = ProfileNameInWindowsDirectory(file);
  if (!name) return file;
  // Composed in place: every read of a bare name comes here.
  std::string path = WindowsDirectory();
  path.reserve(path.size() + 1 + std::strlen(name));
  if (path.empty() || !IsPathSeparator(path.back())) path += kPathSeparator;
  path += name;
  return path;
}

ProfileCreation CreationFor(const std::string& path) {
  if (IsAbsolutePath(path)) return ProfileCreation::kFileAndDirectories;
  // The Windows directory is the library's own place, made when missing even when
  // $CSLIB_WINDIR names it relative to the current directory.
  const std::string windir = WindowsDirectory();
  std::size_t n = windir.size();
  while (n > 0 && IsPathSeparator(windir[n - 1])) --n;
  const bool inside =
      n > 0 && path.size() > n && path.compare(0, n, windir, 0, n) == 0 && IsPathSeparator(path[n]);
  return inside ? ProfileCreation::kFileAndDirectories : ProfileCreation::kFile;
}

}  // namespace cslib::port
