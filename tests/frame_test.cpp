// Pointer checks and the operating-system family query.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cslib.h>

#include "port/memprobe.h"
#include "support/testenv.h"

namespace {

namespace port = cslib::port;

using cstest::MappedPages;
using cstest::ScopedEnv;

TEST(PointerCheck, NullIsInvalidWhateverTheSize) {
  EXPECT_EQ(CSIsValidReadPtr(nullptr, 0), 0);
  EXPECT_EQ(CSIsValidReadPtr(nullptr, 1), 0);
  EXPECT_EQ(CSIsValidWritePtr(nullptr, 0), 0);
  EXPECT_EQ(CSIsValidWritePtr(nullptr, 1), 0);
}

TEST(PointerCheck, ProtectionOfEachKindOfPage) {
  MappedPages none(1, PROT_NONE);
  MappedPages ro(1, PROT_READ);
  MappedPages rw(1, PROT_READ | PROT_WRITE);
  struct Case {
    const char* what;
    const void* p;
    unsigned long size;
    int read, write;
  } cases[] = {
      {"no access", none.data(), 1, 0, 0},
      {"no access, last byte", none.data() + none.size() - 1, 1, 0, 0},
      {"read-only", ro.data(), static_cast<unsigned long>(ro.size()), 1, 0},
      {"read-only, middle", ro.data() + 100, 10, 1, 0},
      {"read-write", rw.data(), static_cast<unsigned long>(rw.size()), 1, 1},
      {"size 0 on a no-access page", none.data(), 0, 1, 1},
      {"string literal", "literal", 8, 1, 0},
      {"range that wraps around", rw.data(), ~0ul, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CSIsValidReadPtr(c.p, c.size), c.read);
    EXPECT_EQ(CSIsValidWritePtr(c.p, c.size), c.write);
  }
}

TEST(PointerCheck, RangeRunningIntoAnInaccessiblePage) {
  MappedPages pages(2, PROT_READ | PROT_WRITE);
  const std::size_t page = MappedPages::PageSize();
  ASSERT_EQ(cstest::ProtectPages(pages.data() + page, page, PROT_NONE), 0);
  char* last = pages.data() + page - 1;
  EXPECT_EQ(CSIsValidReadPtr(last, 1), 1);
  EXPECT_EQ(CSIsValidWritePtr(last, 1), 1);
  EXPECT_EQ(CSIsValidReadPtr(last, 2), 0);
  EXPECT_EQ(CSIsValidWritePtr(last, 2), 0);
  EXPECT_EQ(CSIsValidReadPtr(pages.data(), page), 1);
  EXPECT_EQ(CSIsValidReadPtr(pages.data(), page + 1), 0);

  ASSERT_EQ(cstest::ProtectPages(pages.data() + page, page, PROT_READ), 0);
  EXPECT_EQ(CSIsValidReadPtr(last, 2), 1);
  EXPECT_EQ(CSIsValidWritePtr(last, 2), 0);
}

TEST(PointerCheck, WriteCheckLeavesTheBytesAsTheyWere) {
  MappedPages rw(1, PROT_READ | PROT_WRITE);
  for (std::size_t i = 0; i < rw.size(); ++i) rw.data()[i] = static_cast<char>(i * 7);
  std::vector<char> before(rw.data(), rw.data() + rw.size());
  for (std::size_t offset : {0ul, 1ul, 3ul, 4093ul})
    EXPECT_EQ(CSIsValidWritePtr(rw.data() + offset, 3), 1);
  EXPECT_EQ(std::memcmp(before.data(), rw.data(), rw.size()), 0);
}

TEST(PointerCheck, ChecksFromManyThreadsAtOnce) {
  MappedPages none(1, PROT_NONE);
  MappedPages rw(1, PROT_READ | PROT_WRITE);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (CSIsValidReadPtr(none.data(), 1) != 0) ++wrong[t];
        if (CSIsValidWritePtr(rw.data() + (i % 4000), 8) != 1) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// ---- Known bounds (stack, module segments) against the kernel's answer ----

char gWritable[64] = "data";
const char gReadOnly[] = "read-only";
// An array of pointers to constant text: relocated, then made read-only by the loader.
const char* const gRelocated[] = {gReadOnly, gWritable};

struct Segment {
  std::uintptr_t lo, hi;
  bool writable;
};

#ifdef _WIN32
// The program's own sections, as its image headers describe them.
std::vector<Segment> ProgramSegments() {
  std::vector<Segment> out;
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (section->Misc.VirtualSize == 0) continue;
    const std::uintptr_t lo = base + section->VirtualAddress;
    out.push_back({lo, lo + section->Misc.VirtualSize,
                   (section->Characteristics & IMAGE_SCN_MEM_WRITE) != 0});
  }
  return out;
}
#else
// The program's own loadable segments, as its program headers describe them.
std::vector<Segment> ProgramSegments() {
  std::vector<Segment> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* list = static_cast<std::vector<Segment>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          list->push_back({lo, lo + ph.p_memsz, (ph.p_flags & PF_W) != 0});
        }
        return 1;  // the program is the first entry
      },
      &out);
  return out;
}
#endif

struct Probe {
  std::string what;
  const void* p;
  unsigned long size;
};

// Every check gives the kernel's answer, and the expected one where a case names it.
void ExpectKernelAnswers(const std::vector<Probe>& probes) {
  for (const Probe& c : probes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CSIsValidReadPtr(c.p, c.size), port::KernelCanRead(c.p, c.size) ? 1 : 0);
    EXPECT_EQ(CSIsValidWritePtr(c.p, c.size), port::KernelCanWrite(c.p, c.size) ? 1 : 0);
  }
}

TEST(PointerCheck, KnownBoundsAnswerAsTheKernelDoes) {
  char local[32] = "on the stack";
  const std::unique_ptr<char[]> heap(new char[64]);
  MappedPages none(1, PROT_NONE);
  MappedPages ro(1, PROT_READ);
  struct Case {
    const char* what;
    const void* p;
    unsigned long size;
    int read, write;
  } cases[] = {
      {"stack", local, sizeof local, 1, 1},
      {"static data", gWritable, sizeof gWritable, 1, 1},
      {"static constant", gReadOnly, sizeof gReadOnly, 1, 0},
      {"relocated constant", gRelocated, sizeof gRelocated, 1, 0},
      {"string literal", "literal", 8, 1, 0},
      {"code", reinterpret_cast<const void*>(&ProgramSegments), 16, 1, 0},
      {"heap", heap.get(), 64, 1, 1},
      {"no access", none.data(), 8, 0, 0},
      {"read-only mapping", ro.data(), 8, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CSIsValidReadPtr(c.p, c.size), c.read);
    EXPECT_EQ(CSIsValidWritePtr(c.p, c.size), c.write);
    EXPECT_EQ(port::KernelCanRead(c.p, c.size), c.read == 1);
    EXPECT_EQ(port::KernelCanWrite(c.p, c.size), c.write == 1);
  }

  // The edges of every segment of the program, where a known range ends and whatever
  // lies beyond it begins.
  std::vector<Probe> edges;
  for (const Segment& s : ProgramSegments()) {
    const auto at = [](std::uintptr_t a) { return reinterpret_cast<const void*>(a); };
    const std::string name = s.writable ? "writable segment " : "segment ";
    edges.push_back({name + "start", at(s.lo), 1});
    edges.push_back({name + "whole", at(s.lo), static_cast<unsigned long>(s.hi - s.lo)});
    edges.push_back({name + "last byte", at(s.hi - 1), 1});
    edges.push_back({name + "across the end", at(s.hi - 1), 2});
    edges.push_back({name + "a page past the end", at(s.hi - 1), 4097});
  }
  ASSERT_FALSE(edges.empty());
  ExpectKernelAnswers(edges);

  // Texts: the length up to the terminator wherever the text lies.
  const std::string long_text(10000, 'x');
  for (const char* text : {static_cast<const char*>(local), gReadOnly, "literal",
                           static_cast<const char*>(gWritable), long_text.c_str()}) {
    EXPECT_EQ(port::ReadableStrlen(text), static_cast<long>(std::strlen(text))) << text;
    EXPECT_EQ(port::ReadableStrnlen(text, 3), 3) << text;
  }
  // And -1 for a text that cannot be read, or runs into memory that cannot.
  MappedPages edge(2, PROT_READ | PROT_WRITE);
  const std::size_t page = MappedPages::PageSize();
  ASSERT_EQ(cstest::ProtectPages(edge.data() + page, page, PROT_NONE), 0);
  std::memset(edge.data(), 'y', page);
  EXPECT_EQ(port::ReadableStrlen(edge.data() + page), -1);
  EXPECT_EQ(port::ReadableStrlen(edge.data() + page - 10), -1);
  EXPECT_EQ(port::ReadableStrnlen(edge.data() + page - 10, 10), 10);
  EXPECT_EQ(port::ReadableStrnlen(edge.data() + page - 10, 11), -1);
  const wchar_t wide[] = L"wide on the stack";
  EXPECT_EQ(port::ReadableWcslen(wide), static_cast<long>(std::wcslen(wide)));
  EXPECT_EQ(port::ReadableWcslen(L"wide literal"), 12);
}

#ifdef _WIN32
// NtCurrentTeb reads the TIB through a segment register; GCC takes that read for one of
// a zero-length array.
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

// A thread's own stack: its live part is known, the guard page below it is not
// accessible, whichever way the check is answered.
TEST(PointerCheck, ThreadStackAndItsGuardPage) {
  std::thread([] {
#ifdef _WIN32
    // The committed part of the stack, and the guard page Windows keeps below it.
    const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
    const char* low = static_cast<const char*>(tib->StackLimit);
    const std::size_t size = static_cast<std::size_t>(static_cast<const char*>(tib->StackBase) - low);
    const std::size_t guard = MappedPages::PageSize();
#else
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* base = nullptr;
    std::size_t size = 0, guard = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    const char* low = static_cast<const char*>(base);
#endif
    char local[16] = "local";
    std::vector<Probe> probes = {{"local", local, sizeof local},
                                 {"top of the stack", low + size - 8, 8},
                                 {"past the top", low + size - 8, 16},
                                 {"lowest byte of the stack", low, 1}};
    if (guard != 0) probes.push_back({"guard page", low - guard, 1});
    ExpectKernelAnswers(probes);
    EXPECT_EQ(CSIsValidWritePtr(local, sizeof local), 1);
    if (guard != 0) {
      EXPECT_EQ(CSIsValidReadPtr(low - 1, 1), 0);
    }
  }).join();
}

// A module's segments are known while it is loaded; once it is unloaded its addresses
// get the kernel's answer again.
TEST(PointerCheck, UnloadedModuleIsNoLongerKnown) {
#ifdef _WIN32
  HMODULE module = LoadLibraryA(CSLIB_TEST_MODULE);
  ASSERT_NE(module, nullptr);
  const void* code = reinterpret_cast<const void*>(GetProcAddress(module, "CSTestModuleAnswer"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(CSIsValidReadPtr(code, 8), 1);
  EXPECT_EQ(CSIsValidWritePtr(code, 8), 0);
  ASSERT_TRUE(FreeLibrary(module));
#else
  void* module = dlopen(CSLIB_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const void* code = dlsym(module, "CSTestModuleAnswer");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(CSIsValidReadPtr(code, 8), 1);
  EXPECT_EQ(CSIsValidWritePtr(code, 8), 0);
  ASSERT_EQ(dlclose(module), 0);
#endif
  EXPECT_EQ(CSIsValidReadPtr(code, 8), port::KernelCanRead(code, 8) ? 1 : 0);
}

// Code running on another stack than the thread's (here a signal handler on an
// alternate stack) finds no "live stack" between its frame and the thread's stack top:
// an inaccessible page there is refused, by the checks and by out-pointers.
struct AltStackResult {
  char* hole = nullptr;
  int read = -1, write = -1;
  long alloc = 0;
};
AltStackResult gAltStack;

[[maybe_unused]] void CheckOnAlternateStack(int) {
  gAltStack.read = CSIsValidReadPtr(gAltStack.hole, 8);
  gAltStack.write = CSIsValidWritePtr(gAltStack.hole, 8);
  gAltStack.alloc =
      CSAllocMemory(16, CSMemAlignNone, reinterpret_cast<CSMemObject**>(gAltStack.hole), nullptr);
}

TEST(PointerCheck, AlternateStackIsNotTheThreadsStack) {
#ifdef _WIN32
  GTEST_SKIP() << "signal handlers on an alternate stack are POSIX only";
#else
  // The alternate stack, with an inaccessible page right above it, so that the page
  // lies between the handler's frames and the top of the thread's stack.
  const std::size_t page = MappedPages::PageSize();
  const std::size_t stack_size = 16 * page;
  MappedPages area(16 + 1, PROT_READ | PROT_WRITE);
  ASSERT_EQ(cstest::ProtectPages(area.data() + stack_size, page, PROT_NONE), 0);
  int here = 0;
  ASSERT_LT(reinterpret_cast<std::uintptr_t>(area.data()), reinterpret_cast<std::uintptr_t>(&here));
  gAltStack = AltStackResult{};
  gAltStack.hole = area.data() + stack_size;

  stack_t alt{}, old{};
  alt.ss_sp = area.data();
  alt.ss_size = stack_size;
  ASSERT_EQ(sigaltstack(&alt, &old), 0);
  struct sigaction action {}, previous{};
  action.sa_handler = CheckOnAlternateStack;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  raise(SIGUSR2);
  sigaction(SIGUSR2, &previous, nullptr);
  sigaltstack(&old, nullptr);

  EXPECT_EQ(gAltStack.read, 0);
  EXPECT_EQ(gAltStack.write, 0);
  EXPECT_EQ(gAltStack.alloc, CSMemErrInvalidObject);
#endif
}

// Unset (or empty, which Windows takes as unset), the family is the system's own on
// Windows; elsewhere there is none.
#ifdef _WIN32
constexpr CSOSVersion kUnsetFamily = CSOSWinNT;
#else
constexpr CSOSVersion kUnsetFamily = CSOSUnknown;
#endif

TEST(OSVersion, FollowsTheFamilyReadAfreshAtEachCall) {
  struct Case {
    const char* family;
    CSOSVersion expected;
  } cases[] = {
      {"winnt", CSOSWinNT},     {"win9x", CSOSWin9x},     {"win32s", CSOSWin32s},
      {"unknown", CSOSUnknown}, {"", kUnsetFamily},       {nullptr, kUnsetFamily},
      {"WINNT", CSOSUnknown},   {"beos", CSOSUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family ? c.family : "(unset)");
    ScopedEnv family("CSLIB_OS_FAMILY", c.family);
    EXPECT_EQ(CSGetOSVersion(), c.expected);
  }
}

}  // namespace
