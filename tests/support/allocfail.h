// Replaces the global allocation functions of a test program so that allocation can be
// made to fail on purpose. Include in exactly one source file of the program.
// cstest::FailAllocationsAfter(n) lets n more allocations through, then fails every
// one until cstest::AllowAllocations() (FailOneAllocationAfter fails only the next one
// after n). cstest::FailingSize fails only the library's nothrow requests of one size
// (its working buffers), leaving every other one alone.
// Every form of operator new and new[] counts (plain, nothrow, aligned). A program
// linked with --wrap=malloc,calloc,realloc that defines CSTEST_ALLOCFAIL_WRAP_MALLOC
// counts the C allocations of its own objects and the library's too, and
// RouteSqliteAllocations() (with CSTEST_ALLOCFAIL_SQLITE) counts SQLite's.
#ifndef CSLIB_TESTS_SUPPORT_ALLOCFAIL_H
#define CSLIB_TESTS_SUPPORT_ALLOCFAIL_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <new>

namespace cstest {

inline std::atomic<long>& AllocationsLeft() {
  static std::atomic<long> left{-1};  // -1: no limit
  return left;
}
// True: only the one allocation at the limit fails, the ones after it succeed again.
inline std::atomic<bool>& FailOnlyOnce() {
  static std::atomic<bool> once{false};
  return once;
}
// Allocations refused because of the limit since the last FailAllocationsAfter.
inline std::atomic<long>& RefusedAllocations() {
  static std::atomic<long> refused{0};
  return refused;
}
inline void FailAllocationsAfter(long n) {
  RefusedAllocations() = 0;
  FailOnlyOnce() = false;
  AllocationsLeft() = n;
}
inline void FailOneAllocationAfter(long n) {
  RefusedAllocations() = 0;
  FailOnlyOnce() = true;
  AllocationsLeft() = n;
}
inline void AllowAllocations() {
  AllocationsLeft() = -1;
}

inline std::size_t& SizeToFail() {
  static std::size_t size = 0;  // 0: none
  return size;
}

// One allocation request: false when it is to fail.
inline bool AllocationGranted() {
  std::atomic<long>& left = AllocationsLeft();
  long now = left.load(std::memory_order_relaxed);
  while (now > 0 && !left.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
  if (now != 0) return true;
  ++RefusedAllocations();
  if (FailOnlyOnce()) left = -1;
  return false;
}

#ifdef _WIN32
// The Windows C run time frees aligned blocks with a call of their own, so every block
// of the program's operator new comes from the aligned heap and goes back to it.
inline void* TestAllocate(std::size_t size) {
  if (!AllocationGranted()) return nullptr;
  return _aligned_malloc(size ? size : 1, alignof(std::max_align_t));
}

inline void* TestAllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (!AllocationGranted()) return nullptr;
  const std::size_t align = static_cast<std::size_t>(alignment);
  return _aligned_malloc(size ? size : 1, align < sizeof(void*) ? sizeof(void*) : align);
}
#else
inline void* TestAllocate(std::size_t size) {
  if (!AllocationGranted()) return nullptr;
  return std::malloc(size ? size : 1);
}

inline void* TestAllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (!AllocationGranted()) return nullptr;
  const std::size_t align = static_cast<std::size_t>(alignment);
  void* p = nullptr;
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size ? size : 1) != 0)
    return nullptr;
  return p;
}
#endif

inline void* TestAllocateNoThrow(std::size_t size) {
  if (SizeToFail() != 0 && size == SizeToFail()) return nullptr;
  return TestAllocate(size);
}

// Kept out of line so that the compiler does not pair free() with operator new.
__attribute__((noinline)) inline void TestRelease(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

// RAII form: allocation fails from the given count on, until the end of the scope.
class FailingAllocations {
 public:
  explicit FailingAllocations(long after = 0) { FailAllocationsAfter(after); }
  ~FailingAllocations() { AllowAllocations(); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// RAII form: nothrow requests of exactly `size` bytes fail until the end of the scope.
class FailingSize {
 public:
  explicit FailingSize(std::size_t size) { SizeToFail() = size; }
  ~FailingSize() { SizeToFail() = 0; }
  FailingSize(const FailingSize&) = delete;
  FailingSize& operator=(const FailingSize&) = delete;
};

}  // namespace cstest

namespace cstest {
// Called just before a refused allocation throws (a test's tracing, say); may be null.
inline void (*ThrowingRefusalHook)() = nullptr;
}  // namespace cstest

void* operator new(std::size_t size) {
  void* p = cstest::TestAllocate(size);
  if (!p) {
    if (cstest::ThrowingRefusalHook) cstest::ThrowingRefusalHook();
    throw std::bad_alloc();
  }
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return cstest::TestAllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return cstest::TestAllocateNoThrow(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* p = cstest::TestAllocateAligned(size, alignment);
  if (!p) {
    if (cstest::ThrowingRefusalHook) cstest::ThrowingRefusalHook();
    throw std::bad_alloc();
  }
  return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return cstest::TestAllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return cstest::TestAllocateAligned(size, alignment);
}
void operator delete(void* p) noexcept {
  cstest::TestRelease(p);
}
void operator delete[](void* p) noexcept {
  cstest::TestRelease(p);
}
void operator delete(void* p, std::size_t) noexcept {
  cstest::TestRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  cstest::TestRelease(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  cstest::TestRelease(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  cstest::TestRelease(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  cstest::TestRelease(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  cstest::TestRelease(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  cstest::TestRelease(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  cstest::TestRelease(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  cstest::TestRelease(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  cstest::TestRelease(p);
}

#ifdef CSTEST_ALLOCFAIL_WRAP_MALLOC
// The linker sends the program's and the library's calls of these here (--wrap); the
// C library's own internal calls are not counted.
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __wrap_malloc(std::size_t size) {
  return cstest::AllocationGranted() ? __real_malloc(size) : nullptr;
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  return cstest::AllocationGranted() ? __real_calloc(count, size) : nullptr;
}
void* __wrap_realloc(void* p, std::size_t size) {
  // A shrink to nothing is a release, never refused.
  if (size != 0 && !cstest::AllocationGranted()) return nullptr;
  return __real_realloc(p, size);
}
}
#endif

#ifdef CSTEST_ALLOCFAIL_SQLITE
#include <sqlite3.h>

namespace cstest {

inline sqlite3_mem_methods& SqliteRealMethods() {
  static sqlite3_mem_methods methods{};
  return methods;
}

// Puts a counting allocator in front of SQLite's own. Must run before SQLite is
// initialised (a static initialiser of the test program); false when SQLite refused.
inline bool RouteSqliteAllocations() {
  sqlite3_mem_methods& real = SqliteRealMethods();
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &real) != SQLITE_OK) return false;
  static sqlite3_mem_methods counting = real;
  counting.xMalloc = [](int size) -> void* {
    return AllocationGranted() ? SqliteRealMethods().xMalloc(size) : nullptr;
  };
  counting.xRealloc = [](void* p, int size) -> void* {
    return AllocationGranted() ? SqliteRealMethods().xRealloc(p, size) : nullptr;
  };
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK;
}

}  // namespace cstest
#endif

#endif  // CSLIB_TESTS_SUPPORT_ALLOCFAIL_H
