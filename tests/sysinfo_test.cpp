// System information: the processor class and x87 unit of this machine, the Windows
// and system directories as the library uses them, and the printer-driver directory for
// each operating-system family.
#include <cslib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstring>
#include <string>

#include "platform/driver_directory.h"
#include "support/testenv.h"

namespace {

using cstest::MappedPages;
using cstest::ScopedEnv;

TEST(SystemInfo, ProcessorOfThisMachine) {
#if defined(__x86_64__)
  // Every x86-64 processor has MMX and an x87 unit.
  EXPECT_EQ(CSSystemArchitecture(), SysArchX86Mmx);
  EXPECT_EQ(CSHaveFloatingPoint(), 1);
#elif defined(__i386__)
  EXPECT_GE(CSSystemArchitecture(), SysArch386);
  EXPECT_LE(CSSystemArchitecture(), SysArchX86Mmx);
#else
  EXPECT_EQ(CSSystemArchitecture(), SysArchNotX86);
  EXPECT_EQ(CSHaveFloatingPoint(), 0);
#endif
}

#if defined(__i386__) || defined(__x86_64__)
// The test initialises the unit, but the caller's control word (here: rounding
// toward zero, double precision) survives it.
TEST(SystemInfo, FloatingPointTestKeepsTheCallersX87State) {
  unsigned short original = 0, changed = 0, after = 0;
  __asm__ volatile("fnstcw %0" : "=m"(original));
  const unsigned short mine = static_cast<unsigned short>((original & ~0x0F00) | 0x0E00);
  __asm__ volatile("fldcw %0" : : "m"(mine));
  __asm__ volatile("fnstcw %0" : "=m"(changed));
  EXPECT_EQ(CSHaveFloatingPoint(), 1);
  __asm__ volatile("fnstcw %0" : "=m"(after));
  __asm__ volatile("fldcw %0" : : "m"(original));
  EXPECT_EQ(changed, mine);
  EXPECT_EQ(after, mine);
}
#endif

// The driver directory below a system directory, in the system's own separators.
#ifdef _WIN32
const std::string kDrivers = "spool\\drivers\\w32x86\\2";
const std::string kSep = "\\";
#else
const std::string kDrivers = "spool/drivers/w32x86/2";
const std::string kSep = "/";
#endif

TEST(DriverDirectory, ForEachFamily) {
  struct Case {
    const char* system;
    unsigned long platform;
    std::string path;
  } cases[] = {
      {"C:\\WINNT\\system32", 2, "C:\\WINNT\\system32" + kSep + kDrivers},
      {"/win/system32", 2, "/win/system32" + kSep + kDrivers},
      {"/win/system32/", 2, "/win/system32/" + kDrivers},
      {"C:\\WINNT\\system32\\", 2, "C:\\WINNT\\system32\\" + kDrivers},
      {"/win/system32", 1, "/win/system32"},
      {"/win/system32", 0, "/win/system32"},
      {"/win/system32", 3, "/win/system32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " platform " + std::to_string(c.platform));
    const std::size_t n = std::strlen(c.system) + 1;
    const unsigned short needed = cslib::ComposeDriverDirectory(c.system, c.platform, nullptr);
    EXPECT_EQ(needed, c.platform == 2 ? n + 23 : n);
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(cslib::ComposeDriverDirectory(c.system, c.platform, buffer), c.path.size());
    EXPECT_EQ(buffer, c.path);
  }
  // The example of a Windows NT machine: length 40, size 41.
  EXPECT_EQ(cslib::ComposeDriverDirectory("C:\\WINNT\\system32", 2, nullptr), 41);
}

// The buffer must be writable over the reported size plus one byte; one byte less,
// against a page that cannot be written, gives 0 and leaves the buffer untouched.
TEST(DriverDirectory, BufferOneByteShort) {
  MappedPages pages(2, PROT_READ | PROT_WRITE);
  const std::size_t page = MappedPages::PageSize();
  ASSERT_EQ(cstest::ProtectPages(pages.data() + page, page, PROT_NONE), 0);
  for (unsigned long platform : {2ul, 1ul}) {
    SCOPED_TRACE(platform);
    const std::string system = "/win/system32";
    const std::size_t needed = cslib::ComposeDriverDirectory(system, platform, nullptr);
    char* fits = pages.data() + page - (needed + 1);
    EXPECT_EQ(cslib::ComposeDriverDirectory(system, platform, fits), needed - 1);
    char* short_by_one = pages.data() + page - needed;
    std::memset(short_by_one, 'x', needed);
    EXPECT_EQ(cslib::ComposeDriverDirectory(system, platform, short_by_one), 0);
    EXPECT_EQ(std::string(short_by_one, needed), std::string(needed, 'x'));
  }
  EXPECT_EQ(cslib::ComposeDriverDirectory("/win", 2, pages.data() + page), 0);
}

TEST(DriverDirectory, SizeBeyondWhatTheResultCarriesIsRefused) {
  const std::string system(0xFFFF - 23, 'd');  // N + 23 is one past 0xFFFF
  EXPECT_EQ(cslib::ComposeDriverDirectory(system, 2, nullptr), 0);
  EXPECT_EQ(cslib::ComposeDriverDirectory(system, 1, nullptr), 0xFFFF - 22);
}

class DriverDirectoryOfTheMachine : public cstest::WinDirTest {};

TEST_F(DriverDirectoryOfTheMachine, FollowsTheWindowsDirectoryAndFamily) {
  struct Case {
    const char* family;
    std::string path;
  } cases[] = {
      {"winnt", WinDir() + kSep + "system32" + kSep + kDrivers},
      {"win9x", WinDir() + kSep + "system32"},
      {"win32s", WinDir() + kSep + "system32"},
#ifdef _WIN32
      // Unset, the family is the system's own: Windows NT.
      {nullptr, WinDir() + kSep + "system32" + kSep + kDrivers},
#else
      {nullptr, WinDir() + kSep + "system32"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family ? c.family : "unset");
    ScopedEnv family("CSLIB_OS_FAMILY", c.family);
    EXPECT_EQ(CSGetPrinterDriverDirectory(nullptr), c.path.size() + 1);
    std::string buffer(c.path.size() + 1, 'x');
    EXPECT_EQ(CSGetPrinterDriverDirectory(buffer.data()), c.path.size());
    EXPECT_EQ(buffer.c_str(), c.path);
  }
}

// What a directory query leaves: its result and the buffer's bytes, sentinels included.
struct DirectoryAnswer {
  unsigned int result;
  std::string bytes;
};
DirectoryAnswer AskDirectory(unsigned int (*query)(char*, unsigned int), unsigned int size) {
  std::string buffer(static_cast<std::size_t>(size) + 2, '#');
  const unsigned int result = query(buffer.data(), size);
  return {result, buffer};
}

class WindowsDirectoryQuery : public cstest::WinDirTest {};

// The directory the library keeps its files in, shaped as GetWindowsDirectoryA answers:
// the length when path and terminator fit, else the size needed and nothing written.
TEST_F(WindowsDirectoryQuery, GivesTheLibrarysDirectoryAsWindowsShapesIt) {
  const std::string dir = WinDir();
  const std::string system = dir + kSep + "system32";
  const struct {
    unsigned int (*query)(char*, unsigned int);
    std::string path;
  } queries[] = {{CSGetWindowsDirectory, dir}, {CSGetSystemDirectory, system}};
  for (const auto& q : queries) {
    SCOPED_TRACE(q.path);
    const auto n = static_cast<unsigned int>(q.path.size());
    EXPECT_EQ(q.query(nullptr, 0), n + 1);
    EXPECT_EQ(q.query(nullptr, n + 1), n + 1);  // no buffer: nothing to write into
    for (unsigned int size : {0u, 1u, n - 1, n}) {
      SCOPED_TRACE(size);
      const DirectoryAnswer a = AskDirectory(q.query, size);
      EXPECT_EQ(a.result, n + 1);
      EXPECT_EQ(a.bytes, std::string(size + 2, '#'));
    }
    for (unsigned int size : {n + 1, n + 2}) {
      const DirectoryAnswer a = AskDirectory(q.query, size);
      EXPECT_EQ(a.result, n);
      EXPECT_EQ(a.bytes.substr(0, n + 1), q.path + std::string(1, '\0'));
      EXPECT_EQ(a.bytes.substr(n + 1), std::string(size + 1 - n, '#'));
    }
  }
  // A buffer that cannot be written is refused, never written.
  MappedPages readonly(1, PROT_READ);
  EXPECT_EQ(CSGetWindowsDirectory(readonly.data(), 4096), 0u);
  EXPECT_EQ(CSGetSystemDirectory(readonly.data(), 4096), 0u);
}

// The answer follows the variable at each call, by the rule the library's own files
// follow, with no trailing separator but a root's.
TEST_F(WindowsDirectoryQuery, FollowsTheEnvironmentAtEachCall) {
  const auto ask = [](unsigned int (*query)(char*, unsigned int)) {
    char buffer[4096];
    const unsigned int n = query(buffer, sizeof buffer);
    return n < sizeof buffer ? std::string(buffer, n) : std::string("<too long>");
  };
  const std::string base = WinDir();
  const struct {
    std::string windir, expected;
  } cases[] = {
      {base + "/one", base + "/one"},
      {base + "/two//", base + "/two"},
#ifdef _WIN32
      {"C:\\", "C:\\"},
#else
      {"/", "/"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windir);
    ScopedEnv windir("CSLIB_WINDIR", c.windir.c_str());
    EXPECT_EQ(ask(CSGetWindowsDirectory), c.expected);
  }
  ScopedEnv unset("CSLIB_WINDIR", nullptr);
#ifndef _WIN32
  // Unset: the per-user directory every profile file of the library goes to.
  ScopedEnv state("XDG_STATE_HOME", (base + "/state").c_str());
  EXPECT_EQ(ask(CSGetWindowsDirectory), base + "/state/cslib");
  EXPECT_EQ(ask(CSGetSystemDirectory), base + "/state/cslib/system32");
  char driver[4096];
  ASSERT_GT(CSGetPrinterDriverDirectory(driver), 0);
  EXPECT_EQ(std::string(driver), base + "/state/cslib/system32");
#else
  // Unset: the system's own directories.
  char mine[MAX_PATH + 1], theirs[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryA(theirs, sizeof theirs);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(ask(CSGetWindowsDirectory), std::string(theirs, n));
  const UINT m = GetSystemDirectoryA(theirs, sizeof theirs);
  ASSERT_GT(m, 0u);
  EXPECT_EQ(ask(CSGetSystemDirectory), std::string(theirs, m));
  // And the same answers as kernel32 for every buffer size, tiny ones included.
  for (UINT size = 0; size <= n + 2; ++size) {
    SCOPED_TRACE(size);
    std::memset(mine, '#', sizeof mine);
    std::memset(theirs, '#', sizeof theirs);
    EXPECT_EQ(CSGetWindowsDirectory(mine, size), GetWindowsDirectoryA(theirs, size));
    EXPECT_EQ(std::string(mine, n + 3), std::string(theirs, n + 3));
  }
  EXPECT_EQ(CSGetWindowsDirectory(nullptr, 0), GetWindowsDirectoryA(nullptr, 0));
  EXPECT_EQ(CSGetSystemDirectory(nullptr, 0), GetSystemDirectoryA(nullptr, 0));
#endif
}

}  // namespace
