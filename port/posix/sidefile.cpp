// Side files: opened without following links or waiting on FIFOs, checked for type,
// link count and owner; words in them backed by real blocks before they are mapped, and
// waited on with the kernel's futex (Linux).
#include "port/posix/sidefile.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cslib::port {

mode_t SideFileModeFor(mode_t protects) noexcept {
  mode_t mode = 0;
  if (protects & S_IWUSR) mode |= S_IRUSR | S_IWUSR;
  if (protects & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
  if (protects & S_IWOTH) mode |= S_IROTH | S_IWOTH;
  return mode;
}

int OpenSideFile(const char* path, int flags, mode_t mode, uid_t trusted_owner) noexcept {
  int fd;
  do {
    fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  int refusal = 0;
  if (::fstat(fd, &st) != 0)
    refusal = errno;
  else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    refusal = EINVAL;
  else if (trusted_owner != kAnyOwner && st.st_uid != ::geteuid() && st.st_uid != trusted_owner &&
           st.st_uid != 0)
    refusal = EPERM;
  if (refusal == 0) return fd;
  ::close(fd);
  errno = refusal;
  return -1;
}

int OpenOrCreateSideFile(const char* path, std::size_t bytes, mode_t mode,
                         uid_t trusted_owner) noexcept {
  const int fd = OpenSideFile(path, O_RDWR, 0, trusted_owner);
  if (fd >= 0 || errno != ENOENT) return fd;
  char temp[PATH_MAX];
  static const char zeros[64] = {};
  if (bytes > sizeof zeros ||
      std::snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int made = ::mkostemp(temp, O_CLOEXEC);
  if (made < 0) return -1;
  // Synced before it is linked: a power loss leaves the file whole or missing, never
  // short (a short counter file would never be mapped again).
  const bool written = ::write(made, zeros, bytes) == static_cast<ssize_t>(bytes) &&
                       ::fchmod(made, mode) == 0 && ::fdatasync(made) == 0;
  const int saved = errno;
  ::close(made);
  // Linked, not renamed: a file another process put there first is kept.
  const bool linked = written && (::link(temp, path) == 0 || errno == EEXIST);
  const int link_error = errno;
  ::unlink(temp);
  if (!written || !linked) {
    errno = written ? link_error : saved;
    return -1;
  }
  return OpenSideFile(path, O_RDWR, 0, trusted_owner);
}

bool AllocateSideFile(int fd, std::size_t bytes) noexcept {
  // Written back as they are (a hole reads as zeros), which gives them real blocks on
  // every file system; a preallocated extent would still read as a hole.
  char buffer[64] = {};
  if (bytes > sizeof buffer) {
    errno = EINVAL;
    return false;
  }
  const ssize_t length = static_cast<ssize_t>(bytes);
  ssize_t n;
  do {
    n = ::pread(fd, buffer, bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  do {
    n = ::pwrite(fd, buffer, bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n != length) {
    if (n >= 0) errno = ENOSPC;
    return false;
  }
  return true;
}

SharedWords::~SharedWords() {
  if (words_) ::munmap(words_, count_ * sizeof(std::uint64_t));
}

bool SharedWords::Map(int fd, std::size_t count, bool writable) noexcept {
  const std::size_t bytes = count * sizeof(std::uint64_t);
  struct stat st;
  if (words_ || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(bytes) || st.st_blocks == 0 ||
      ::lseek(fd, 0, SEEK_DATA) != 0)
    return false;
  void* p = ::mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                   fd, 0);
  if (p == MAP_FAILED) return false;
  words_ = static_cast<std::uint64_t*>(p);
  count_ = count;
  return true;
}

namespace {

// The futex word inside a 64-bit word: its low half, whatever the byte order. A shared
// (not private) futex on a file mapping is keyed by the file's page, so waiters and
// wakers in different processes meet there.
std::uint32_t* LowHalf(std::uint64_t* word) {
  std::uint32_t* half = reinterpret_cast<std::uint32_t*>(word);
  return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? half + 1 : half;
}

}  // namespace

void SharedWords::WaitWhile(std::size_t i, std::uint64_t seen, std::int64_t ns) noexcept {
  if (ns <= 0) return;
  const struct timespec ts = {static_cast<time_t>(ns / 1'000'000'000),
                              static_cast<long>(ns % 1'000'000'000)};
  // EAGAIN (the word moved), EINTR and ETIMEDOUT all send the caller back to look.
  ::syscall(SYS_futex, LowHalf(&words_[i]), FUTEX_WAIT, static_cast<std::uint32_t>(seen), &ts,
            nullptr, 0);
}

void SharedWords::WakeAll(std::size_t i) noexcept {
  ::syscall(SYS_futex, LowHalf(&words_[i]), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace cslib::port
