// Files the library keeps beside the user's (lock files, counters, temporaries) and the
// few words of shared state some of them hold. A planted symbolic link, FIFO, device,
// directory or hard link at such a name is refused, never followed or waited on, and
// so is a file of an owner the caller has no reason to trust. Shared words are given
// real blocks before they are mapped, so a full disk is an error code, never SIGBUS.
#ifndef CSLIB_PORT_POSIX_SIDEFILE_H
#define CSLIB_PORT_POSIX_SIDEFILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace cslib::port {

// An owner check the caller makes itself, on the descriptor it gets.
constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);

// The mode a side file takes: read and write for each class of users (owner, group,
// others) that may write the file it serves, nothing for the others, so nobody who
// cannot write that file can hold its lock or move its counters.
mode_t SideFileModeFor(mode_t protects) noexcept;

// Opens path with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added; mode when it is
// created) and keeps it only when it is a regular file with one link, owned by the
// calling user, by `trusted_owner` or by root (any owner for kAnyOwner). -1 otherwise, with errno set (ELOOP for a
// symbolic link, EINVAL for anything else that is not a plain regular file, EPERM for
// a foreign owner).
// O_NONBLOCK stays set: it changes nothing for a regular file.
int OpenSideFile(const char* path, int flags, mode_t mode, uid_t trusted_owner) noexcept;

// Opens the side file at path for reading and writing (checked as OpenSideFile does),
// first creating it when it is missing: `bytes` (at most 64) zero bytes written to a
// temporary beside it, which is then linked into place, so nobody ever sees it short or
// sparse and two first users cannot wipe each other's words. -1, errno set, when it
// cannot be had.
int OpenOrCreateSideFile(const char* path, std::size_t bytes, mode_t mode,
                         uid_t trusted_owner) noexcept;

// Gives the first `bytes` (at most 64) of the open regular file real blocks by writing
// them back with their current content (a hole reads as zeros). Only for a caller that
// excludes every other writer of those bytes. False, errno set (ENOSPC on a full disk),
// when the blocks cannot be had.
bool AllocateSideFile(int fd, std::size_t bytes) noexcept;

// A few 64-bit words at the start of a side file, mapped shared. Mapped only when they
// are backed by allocated blocks: a sparse or short file is never mapped, so touching
// the words never raises SIGBUS (unless the file's owner truncates it later on
// purpose: side files are accepted only from trusted owners).
class SharedWords {
 public:
  SharedWords() noexcept = default;
  ~SharedWords();
  SharedWords(const SharedWords&) = delete;
  SharedWords& operator=(const SharedWords&) = delete;

  // Maps `count` words of fd (read-only unless `writable`); the descriptor may be closed
  // afterwards. False, nothing mapped, when the file is short, sparse or cannot be
  // mapped.
  bool Map(int fd, std::size_t count, bool writable) noexcept;
  bool mapped() const noexcept { return words_ != nullptr; }

  std::uint64_t Load(std::size_t i) const noexcept {
    return __atomic_load_n(&words_[i], __ATOMIC_SEQ_CST);
  }
  std::uint64_t Add(std::size_t i, std::uint64_t n) noexcept {
    return __atomic_add_fetch(&words_[i], n, __ATOMIC_SEQ_CST);
  }
  void Store(std::size_t i, std::uint64_t v) noexcept {
    __atomic_store_n(&words_[i], v, __ATOMIC_SEQ_CST);
  }
  // Sleeps while the low 32 bits of word i still equal those of `seen`, at most `ns`
  // nanoseconds; a Wake on the word by any process that maps the same file ends it.
  // Returns at once when the word moved already. Only for a writable mapping.
  void WaitWhile(std::size_t i, std::uint64_t seen, std::int64_t ns) noexcept;
  // Ends every WaitWhile on word i, in every process.
  void WakeAll(std::size_t i) noexcept;
  // Raises word i to v unless it holds more already.
  void StoreMax(std::size_t i, std::uint64_t v) noexcept {
    std::uint64_t seen = Load(i);
    while (seen < v && !__atomic_compare_exchange_n(&words_[i], &seen, v, false, __ATOMIC_SEQ_CST,
                                                     __ATOMIC_SEQ_CST)) {
    }
  }

 private:
  std::uint64_t* words_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace cslib::port

#endif  // CSLIB_PORT_POSIX_SIDEFILE_H
