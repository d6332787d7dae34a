// The machine's answers to "where is the Windows directory" and "which operating
// system family is this", as the library's subsystems ask them. Both are read afresh at
// every call, so a process may switch them between two operations.
#ifndef CSLIB_PORT_ENVIRONMENT_H
#define CSLIB_PORT_ENVIRONMENT_H

// Supplied by each home (POSIX: port/posix/environment.cpp).

#include <string>
#include <string_view>

namespace cslib::port {

// The separator the library puts between a directory and a file name: the system's own.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True for '/' and '\\': a caller's path may use either.
inline bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// A Windows path from a root: a drive path (C:\... or C:/...) or one starting with a
// backslash (\\server\share\..., \dir\...). Where the system is not Windows such a
// path names no file here: the library takes its last component instead.
inline bool IsWindowsRootedPath(std::string_view path) {
  if (!path.empty() && path[0] == '\\') return true;
  if (path.size() < 3 || path[1] != ':' || !IsPathSeparator(path[2])) return false;
  const char d = path[0];
  return (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
}

// Whether a path is found from a root rather than from the current directory.
inline bool IsAbsolutePath(std::string_view path) {
#ifdef _WIN32
  return IsWindowsRootedPath(path) || (!path.empty() && path[0] == '/');
#else
  return !path.empty() && path[0] == '/';
#endif
}

// The directory that stands for the Windows directory: $CSLIB_WINDIR; when that is
// unset or empty, $XDG_STATE_HOME/cslib, else $HOME/.local/state/cslib (else the
// account's home directory's), where a relative $XDG_STATE_HOME or $HOME counts as
// unset. $CSLIB_WINDIR is returned as given (it may or may not end in a separator).
// The directory need not exist yet: whoever writes a file below it creates it. Throws
// std::bad_alloc when memory runs out, as SystemDirectory does: callers catch it at
// the library's boundary.
std::string WindowsDirectory();

// The system directory: "system32" in the Windows directory.
std::string SystemDirectory();

// The platform identifier that the Windows version query reports: 0 (Win32s),
// 1 (Windows 95 family), 2 (Windows NT family), or 3 when the family is unknown
// ($CSLIB_OS_FAMILY unset, empty, "unknown" or anything unrecognised). Returns false
// only when the query itself fails.
bool QueryPlatformId(unsigned long* id) noexcept;

// Whether a write to the file at path would go to a copy of the caller's own: Windows
// sends the writes of a virtualised process (a 32-bit program without a manifest, run by
// an ordinary user) that the system's Windows directory refuses to a per-user copy, so
// that two programs of one machine would keep two different files. True for a path in
// the system's Windows directory (whatever $CSLIB_WINDIR says) in such a process, and
// when the process cannot be asked; the profile writes refuse those. Never true on
// other systems. May throw std::bad_alloc.
bool WriteWouldBeVirtualised(const std::string& path);

#ifdef _WIN32
// For tests: true makes the process count as virtualised, false lets the system say.
void TreatProcessAsVirtualised(bool virtualised) noexcept;
#endif

}  // namespace cslib::port

#endif  // CSLIB_PORT_ENVIRONMENT_H
