// Windows answers for the Windows directory and the operating-system family: the
// system's own (GetWindowsDirectoryA, the version query), unless $CSLIB_WINDIR or
// $CSLIB_OS_FAMILY says otherwise, as tests do to run in a directory of their own.
#include "port/environment.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace cslib::port {
namespace {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::atomic<bool> virtualised_for_test{false};

// Whether the process's writes that the system refuses go to a per-user copy. Asked at
// each write: a privileged program may switch it while the process runs. A process that
// cannot be asked counts as virtualised.
bool ProcessVirtualised() noexcept {
  if (virtualised_for_test.load(std::memory_order_relaxed)) return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  DWORD enabled = 0;
  DWORD size = 0;
  const BOOL asked =
      GetTokenInformation(token, TokenVirtualizationEnabled, &enabled, sizeof enabled, &size);
  CloseHandle(token);
  return !asked || enabled != 0;
}

// The drive path behind a device-namespace prefix (\\?\C:\..., \\.\C:\..., \??\C:\...),
// which names the same file as the path without it; other paths as they are.
std::wstring WithoutDevicePrefix(std::wstring path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool prefixed = path.size() >= 6 && separator(path[0]) && separator(path[3]) &&
                        ((separator(path[1]) && (path[2] == L'?' || path[2] == L'.')) ||
                         (path[0] == L'\\' && path[1] == L'?' && path[2] == L'?'));
  if (prefixed && path[5] == L':') path.erase(0, 4);
  return path;
}

// The absolute form of a path in the ANSI code page, wide, with no device-namespace
// prefix before a drive; empty when it has none.
std::wstring FullPath(const std::string& path) {
  const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), n) != n) return std::wstring();
  wide = WithoutDevicePrefix(std::move(wide));
  const DWORD room = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (room == 0) return std::wstring();
  std::wstring full(room, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), room, full.data(), nullptr);
  if (length == 0 || length >= room) return std::wstring();
  full.resize(length);
  return full;
}

// Whether full lies in the system's own Windows directory.
bool InSystemWindowsDirectory(const std::wstring& full) {
  wchar_t dir[MAX_PATH + 1];
  const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return true;  // not known: counts as inside
  std::size_t length = n;
  while (length > 0 && (dir[length - 1] == L'\\' || dir[length - 1] == L'/')) --length;
  if (full.size() <= length || (full[length] != L'\\' && full[length] != L'/')) return false;
  return CompareStringOrdinal(full.c_str(), static_cast<int>(length), dir, static_cast<int>(length),
                              TRUE) == CSTR_EQUAL;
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

bool WriteWouldBeVirtualised(const std::string& path) {
  if (!ProcessVirtualised()) return false;
  const std::wstring full = FullPath(path);
  return full.empty() || InSystemWindowsDirectory(full);
}

void TreatProcessAsVirtualised(bool virtualised) noexcept {
  virtualised_for_test.store(virtualised, std::memory_order_relaxed);
}

}  // namespace cslib::port
