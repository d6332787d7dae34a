// Pointer probes on Linux. A range in the live part of the caller's stack, or in a
// segment of a loaded module, is answered from those known bounds without a system
// call. Any other range is probed a page at a time with a system call that reads (or
// atomically rewrites with its own value) one aligned word of the page and reports
// EFAULT when it cannot; the kernel's fault handling does the check, so nothing here
// can fault. If the kernel does not answer as expected on pages of known protection
// (a sandbox that filters the calls), the probes read /proc/self/maps instead.
#include "port/memprobe.h"

#include <link.h>
#include <linux/futex.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "port/threadstack.h"

namespace cslib::port {
namespace {

// Nothing here is set up behind a once-only initialisation: one still in progress in
// another thread when a thread forks would stay in progress in the child for ever.
std::uintptr_t PageSize() {
  return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
}

// Reads the 8-byte word holding `a` as a new signal mask for an invalid `how`: the
// kernel copies the mask in (EFAULT when it cannot) and then rejects `how` with
// EINVAL, leaving the thread's mask alone.
bool SyscallCanReadPage(std::uintptr_t a) {
  const void* word = reinterpret_cast<const void*>(a & ~std::uintptr_t{7});
  long r = syscall(SYS_rt_sigprocmask, -1, word, nullptr, sizeof(std::uint64_t));
  return !(r < 0 && errno == EFAULT);
}

// FUTEX_WAKE_OP ORs 0 into the 4-byte word holding `a`: an atomic read-modify-write
// that needs write access and leaves the value as it was. It wakes no one.
bool SyscallCanWritePage(std::uintptr_t a) {
  static thread_local std::uint32_t dummy = 0;
  void* word = reinterpret_cast<void*>(a & ~std::uintptr_t{3});
  long r = syscall(SYS_futex, &dummy, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0, nullptr, word,
                   FUTEX_OP(FUTEX_OP_OR, 0, FUTEX_OP_CMP_EQ, 0));
  return !(r < 0 && errno == EFAULT);
}

// Fallback: the protection of the mapping that holds `a`, from /proc/self/maps.
bool MapsAllowPage(std::uintptr_t a, char perm) {
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  bool allowed = false;
  char line[512];
  // Each line starts "lo-hi perms ", the addresses in hex.
  while (std::fgets(line, sizeof line, f)) {
    char* end = nullptr;
    const unsigned long lo = std::strtoul(line, &end, 16);
    if (end == line || *end != '-') continue;
    const char* const high = end + 1;
    const unsigned long hi = std::strtoul(high, &end, 16);
    if (end == high || *end != ' ') continue;
    if (a >= lo && a < hi) {
      const char* const perms = end + 1;
      allowed = std::memchr(perms, perm, strnlen(perms, 4)) != nullptr;
      break;
    }
  }
  (void)std::fclose(f);  // a stream only read loses nothing at its close
  return allowed;
}

bool MapsCanReadPage(std::uintptr_t a) {
  return MapsAllowPage(a, 'r');
}
bool MapsCanWritePage(std::uintptr_t a) {
  return MapsAllowPage(a, 'w');
}

using PageProbe = bool (*)(std::uintptr_t);
struct Probes {
  PageProbe read = MapsCanReadPage;
  PageProbe write = MapsCanWritePage;
};

// Chooses the system-call probes when they tell an inaccessible page, a read-only
// page and a writable word apart correctly.
Probes ChooseProbes() {
  Probes probes;
  const std::size_t page = PageSize();
  void* none = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* ro = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::uint32_t rw = 0;
  if (none != MAP_FAILED && ro != MAP_FAILED) {
    const auto n = reinterpret_cast<std::uintptr_t>(none);
    const auto r = reinterpret_cast<std::uintptr_t>(ro);
    const auto w = reinterpret_cast<std::uintptr_t>(&rw);
    if (!SyscallCanReadPage(n) && SyscallCanReadPage(r) && SyscallCanReadPage(w))
      probes.read = SyscallCanReadPage;
    if (!SyscallCanWritePage(n) && !SyscallCanWritePage(r) && SyscallCanWritePage(w))
      probes.write = SyscallCanWritePage;
  }
  if (none != MAP_FAILED) munmap(none, page);
  if (ro != MAP_FAILED) munmap(ro, page);
  return probes;
}

// Chosen by the first call; threads that race to it choose alike.
std::atomic<PageProbe> chosen_read{nullptr}, chosen_write{nullptr};

Probes ActiveProbes() {
  Probes probes;
  probes.read = chosen_read.load(std::memory_order_acquire);
  probes.write = chosen_write.load(std::memory_order_acquire);
  if (probes.read && probes.write) return probes;
  probes = ChooseProbes();
  chosen_write.store(probes.write, std::memory_order_release);
  chosen_read.store(probes.read, std::memory_order_release);
  return probes;
}

// ---- Segments of the loaded modules ----
//
// A module's loadable segments stay mapped with the protection of their program
// headers for as long as the module is loaded, except its RELRO part, which the loader
// makes read-only after relocation; that part is taken as readable only. Protection a
// program changes itself with mprotect() on its own modules' segments is not seen.
//
// The table is shared by all threads and guarded as a sequence lock: readers copy
// what they need and try again when the sequence moved; one thread at a time rebuilds
// it (the others ask the kernel meanwhile). The loader's counters of loads and unloads,
// read through dl_iterate_phdr (a lock of the loader, no system call), tell whether the
// table still describes the loaded modules. Segments of modules that can never be
// unloaded (the program, the loader, the vDSO and the module holding this code) are
// answered without asking the loader.

constexpr std::uintptr_t kReadable = 1, kWritable = 2, kPermanent = 4;

struct Segment {
  std::uintptr_t lo = 0, hi = 0;  // [lo, hi)
  std::uintptr_t flags = 0;
};

struct LoaderStamp {
  unsigned long long adds = 0, subs = 0;
  bool operator==(const LoaderStamp& o) const { return adds == o.adds && subs == o.subs; }
};

constexpr std::size_t kMaxSegments = 512;
constexpr std::size_t kStampEnd =
    offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs);

int StampOfFirst(dl_phdr_info* info, std::size_t size, void* out) {
  auto* stamp = static_cast<LoaderStamp*>(out);
  if (size >= kStampEnd) {
    stamp->adds = info->dlpi_adds;
    stamp->subs = info->dlpi_subs;
  }
  return 1;  // the counters are the same in every entry: stop at the first
}

// The loader's counters now; false when the loader does not report them.
bool CurrentStamp(LoaderStamp* stamp) {
  *stamp = LoaderStamp{~0ull, ~0ull};
  dl_iterate_phdr(StampOfFirst, stamp);
  return stamp->adds != ~0ull;
}

class ModuleTable {
 public:
  // The segment holding address a into *out; false when none is known (the caller
  // asks the kernel then).
  bool Find(std::uintptr_t a, Segment* out) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint64_t seq = seq_.load(std::memory_order_acquire);
      if (seq & 1) return false;  // being rebuilt
      if (seq != 0) {
        const bool found = Search(a, out);
        const LoaderStamp built{adds_.load(std::memory_order_relaxed),
                                subs_.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) != seq) continue;
        if (found && (out->flags & kPermanent)) return true;
        LoaderStamp now;
        if (!CurrentStamp(&now)) return false;
        if (now == built) return found;
      }
      if (!Rebuild(seq)) return false;
    }
    return false;
  }

 private:
  // Binary search of the sorted, disjoint segments.
  bool Search(std::uintptr_t a, Segment* out) const {
    std::size_t lo = 0, hi = std::min(count_.load(std::memory_order_relaxed), kMaxSegments);
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (slots_[mid].lo.load(std::memory_order_relaxed) <= a)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == 0) return false;
    const Slot& s = slots_[lo - 1];
    out->lo = s.lo.load(std::memory_order_relaxed);
    out->hi = s.hi.load(std::memory_order_relaxed);
    out->flags = s.flags.load(std::memory_order_relaxed);
    return a >= out->lo && a < out->hi;
  }

  struct Collect {
    Segment* segments;
    std::size_t count = 0;
    LoaderStamp stamp;
    bool stamped = false;
    bool first = true;
    std::uintptr_t own = 0, loader = 0, vdso = 0;

    void Add(std::uintptr_t lo, std::uintptr_t hi, std::uintptr_t flags) {
      if (lo < hi && count < kMaxSegments) segments[count++] = Segment{lo, hi, flags};
    }
  };

  static bool Holds(const dl_phdr_info* info, std::uintptr_t a) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
      if (ph.p_type == PT_LOAD && a >= lo && a - lo < ph.p_memsz) return true;
    }
    return false;
  }

  static int CollectModule(dl_phdr_info* info, std::size_t size, void* out) {
    auto* c = static_cast<Collect*>(out);
    if (c->first && size >= kStampEnd) {
      c->stamp = LoaderStamp{info->dlpi_adds, info->dlpi_subs};
      c->stamped = true;
    }
    const bool permanent = c->first || Holds(info, c->own) ||
                           (c->loader != 0 && info->dlpi_addr == c->loader) ||
                           (c->vdso != 0 && Holds(info, c->vdso));
    c->first = false;
    const std::uintptr_t page = PageSize();
    std::uintptr_t relro_lo = 0, relro_hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_GNU_RELRO) continue;
      // Widened to whole pages: the loader protects whole pages.
      relro_lo = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
      relro_hi = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_R)) continue;
      const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
      const std::uintptr_t hi = lo + ph.p_memsz;
      const std::uintptr_t base = kReadable | (permanent ? kPermanent : 0);
      if (!(ph.p_flags & PF_W) || relro_hi <= lo || relro_lo >= hi) {
        c->Add(lo, hi, base | ((ph.p_flags & PF_W) ? kWritable : 0));
        continue;
      }
      c->Add(lo, std::max(lo, relro_lo), base | kWritable);
      c->Add(std::max(lo, relro_lo), std::min(hi, relro_hi), base);
      c->Add(std::min(hi, relro_hi), hi, base | kWritable);
    }
    return 0;
  }

  // Rebuilds the table unless another thread does it (or did it since `seq` was read).
  bool Rebuild(std::uint64_t seq) {
    if (!seq_.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) return false;
    Collect c;
    c.segments = scratch_;
    c.own = reinterpret_cast<std::uintptr_t>(&ModuleTable::CollectModule);
    c.loader = getauxval(AT_BASE);
    c.vdso = getauxval(AT_SYSINFO_EHDR);
    dl_iterate_phdr(CollectModule, &c);
    if (!c.stamped) {
      // Without the counters nothing tells when a module goes: keep only the modules
      // that never go.
      c.count = static_cast<std::size_t>(
          std::remove_if(scratch_, scratch_ + c.count,
                         [](const Segment& s) { return !(s.flags & kPermanent); }) -
          scratch_);
    }
    std::sort(scratch_, scratch_ + c.count,
              [](const Segment& x, const Segment& y) { return x.lo < y.lo; });
    for (std::size_t i = 0; i < c.count; ++i) {
      slots_[i].lo.store(scratch_[i].lo, std::memory_order_relaxed);
      slots_[i].hi.store(scratch_[i].hi, std::memory_order_relaxed);
      slots_[i].flags.store(scratch_[i].flags, std::memory_order_relaxed);
    }
    count_.store(c.count, std::memory_order_relaxed);
    // Unstamped, the table never matches the loader's counters (which are not ~0).
    adds_.store(c.stamped ? c.stamp.adds : ~0ull, std::memory_order_relaxed);
    subs_.store(c.stamped ? c.stamp.subs : ~0ull, std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
    return true;
  }

  struct Slot {
    std::atomic<std::uintptr_t> lo{0}, hi{0}, flags{0};
  };

  // 0: never built; odd: being rebuilt.
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<unsigned long long> adds_{0}, subs_{0};
  std::atomic<std::size_t> count_{0};
  Slot slots_[kMaxSegments];
  Segment scratch_[kMaxSegments];  // the rebuilding thread's alone
};

ModuleTable modules;  // constant-initialised: usable from other modules' constructors

// One past the last byte of a range known to be readable (or writable) that holds
// address a, the stack's or a module segment's; 0 when none is known. Not inlined, so
// that its own frame lies below every frame of its callers.
__attribute__((noinline)) std::uintptr_t KnownEnd(std::uintptr_t a, bool write) {
  if (const std::uintptr_t end = LiveStackEnd(reinterpret_cast<const void*>(a))) return end;
  Segment s;
  if (!modules.Find(a, &s)) return 0;
  return (s.flags & (write ? kWritable : kReadable)) ? s.hi : 0;
}

// True when the whole non-empty range [a, a + size) is known accessible.
bool Known(std::uintptr_t a, std::size_t size, bool write) {
  const std::uintptr_t end = KnownEnd(a, write);
  return end != 0 && size <= end - a;
}

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

bool EveryPage(const void* p, std::size_t size, PageProbe probe) {
  if (p == nullptr) return false;
  if (size == 0) return true;
  const auto first = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t last = first + (size - 1);
  if (last < first) return false;  // wraps around
  const std::uintptr_t mask = ~(PageSize() - 1);
  for (std::uintptr_t page = first & mask;; page += PageSize()) {
    if (!probe(page < first ? first : page)) return false;
    if (page == (last & mask)) return true;
  }
}

const char* FindZero(const char* p, std::size_t n) {
  return static_cast<const char*>(std::memchr(p, 0, n));
}
const wchar_t* FindZero(const wchar_t* p, std::size_t n) {
  return std::wmemchr(p, 0, n);
}

// Searches a known range for the terminator in one go; elsewhere probes the
// characters up to the end of each page in one go and searches them. A character that
// straddles two pages is probed on both.
template <typename Char>
long ReadableLength(const Char* p, std::size_t max) {
  if (p == nullptr) return -1;
  const PageProbe probe = ActiveProbes().read;
  std::size_t n = 0;
  while (n < max) {
    const Char* at = p + n;
    const auto first = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t end = KnownEnd(first, false);
    if (end != 0 && end - first >= sizeof(Char)) {
      const std::size_t count = std::min((end - first) / sizeof(Char), max - n);
      if (const Char* zero = FindZero(at, count)) return static_cast<long>(n) + (zero - at);
      n += count;
      continue;
    }
    // Wraps to the distance to the end of the address space on its last page.
    const std::uintptr_t page_end = (first | (PageSize() - 1)) + 1;
    std::size_t count = std::max<std::size_t>((page_end - first) / sizeof(Char), 1);
    count = std::min(count, max - n);
    if (!EveryPage(at, count * sizeof(Char), probe)) return -1;
    if (const Char* zero = FindZero(at, count)) return static_cast<long>(n) + (zero - at);
    n += count;
  }
  return static_cast<long>(max);
}

}  // namespace

bool CanRead(const void* p, std::size_t size) {
  if (p != nullptr && size != 0 && Known(reinterpret_cast<std::uintptr_t>(p), size, false))
    return true;
  return EveryPage(p, size, ActiveProbes().read);
}

bool CanWrite(const void* p, std::size_t size) {
  if (p != nullptr && size != 0 && Known(reinterpret_cast<std::uintptr_t>(p), size, true))
    return true;
  return EveryPage(p, size, ActiveProbes().write);
}

bool KernelCanRead(const void* p, std::size_t size) {
  return EveryPage(p, size, ActiveProbes().read);
}

bool KernelCanWrite(const void* p, std::size_t size) {
  return EveryPage(p, size, ActiveProbes().write);
}

long ReadableStrlen(const char* p) {
  return ReadableLength(p, kNoLimit);
}
long ReadableStrnlen(const char* p, std::size_t max) {
  return ReadableLength(p, max);
}
long ReadableWcslen(const wchar_t* p) {
  return ReadableLength(p, kNoLimit);
}
long ReadableWcsnlen(const wchar_t* p, std::size_t max) {
  return ReadableLength(p, max);
}

// The sanitizer would report these loads as overflows of whatever object lies there;
// the range was probed, so they cannot fault.
__attribute__((no_sanitize("address"))) void LoadProbed(const void* from, void* to, std::size_t n) {
  const auto* src = static_cast<const volatile unsigned char*>(from);
  auto* dst = static_cast<unsigned char*>(to);
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace cslib::port
