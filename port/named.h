// Named objects shared by every process of the machine: zero-filled memory that lives
// while any process holds it, and a recursive, thread-owned mutex kept in such memory.
// A holder that dies lets go of its hold with its last breath; an object nobody holds
// any more is gone, and the next opener of its name creates it afresh.
#ifndef CSLIB_PORT_NAMED_H
#define CSLIB_PORT_NAMED_H

// Supplied by each home for the objects themselves (POSIX: port/posix/named.cpp), and
// port/common/named.cpp for the file names every home derives from object names.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cslib::port {

// What every object's file name starts with.
inline constexpr std::string_view kSharedObjectFilePrefix = "cslib.";

// The file name under which the object called name is kept: the prefix, then the
// name with every byte outside [A-Za-z0-9_.-] written as %XX. When that would be too
// long for a file name, a readable head of it followed by '~' and the SHA-256 of the
// whole name (the plain form never holds '~'), so distinct names never share a file.
std::string SharedObjectFileName(std::string_view name);  // may throw std::bad_alloc

// The directory that holds the objects' files.
std::string SharedObjectDirectory();

#ifdef _WIN32
// Objects are named in the Global\ namespace every session shares, and made in the
// caller's session only when it may not create a global one and none exists (see
// port/win32/named.cpp). For tests: true makes every creation in the global namespace
// fail as it does for a caller without the right; false lets the system decide again.
void RefuseGlobalObjectCreation(bool refused) noexcept;
#endif

class SharedObject {
 public:
  // Called once on the zeroed bytes of a newly created object, while every other opener
  // is kept out (it must not block); false undoes the creation.
  using Prepare = bool (*)(void* data);

  // When a new object counts as ready for other openers: at once (after prepare), or
  // once its creator calls MarkReady (an initializer of the caller's runs in between).
  enum class Ready { kAtOnce, kWhenMarked };

  // Opens the object called name (any bytes but NUL), or creates it with size bytes of
  // zeros when no live process holds one. *created tells which. An opener of an object
  // that is not ready yet waits until its creator marks it ready; should the creator end
  // or Close first, one waiter takes the creation over (zeros again, *created true).
  // Null when the object can be neither opened nor created (a file there that is not
  // one of this user's objects, a full file system, no memory), when an existing one is
  // smaller than size, or when size is 0.
  static std::unique_ptr<SharedObject> Open(std::string_view name, std::size_t size, bool* created,
                                            Prepare prepare = nullptr,
                                            Ready ready = Ready::kAtOnce) noexcept;

  ~SharedObject();  // Close(), whatever it reports
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  // The creator's word that the object is initialised; wakes the openers waiting for it.
  // Does nothing for any other holder.
  void MarkReady() noexcept;

  // Unmaps the object and lets go of the hold; the last holder removes the object. A
  // creator that never marked it ready hands the creation over to a waiting opener.
  // False when the system refused a step (the hold is given up all the same). After
  // the first call, later calls do nothing and return true. Never allocates.
  bool Close() noexcept;

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  const std::string& name() const noexcept { return name_; }

 private:
  SharedObject() = default;
  void HoldForChild() noexcept;
  void TakeChildHold() noexcept;
  friend struct SharedObjectRegistry;

  std::string name_;
  std::string file_;  // composed once, so that closing needs no memory
  int fd_ = -1;
  void* base_ = nullptr;  // the whole mapping: the header, then the data
  std::size_t mapped_ = 0;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool creating_ = false;         // created here and not marked ready yet
  int holder_pid_ = 0;            // the process whose hold fd_ is; a forked child's copy is not
  int child_fd_ = -1;             // across a fork: the hold made for the child
  // Where the system keeps named memory itself: its handle (homes without such memory
  // leave it unused).
  [[maybe_unused]] void* section_ = nullptr;
  SharedObject* prev_ = nullptr;  // every open object of the process, for fork
  SharedObject* next_ = nullptr;
};

// A mutex that every process reaches by name. It is owned by a thread, which may lock
// it again (each lock needs its own unlock). When its owner dies holding it (its
// thread or its whole process ends), one waiter finds out within some tens of
// milliseconds, is told so and owns it.
class NamedMutex {
 public:
  enum class Locked {
    kYes,        // the caller owns the mutex
    kAbandoned,  // its owner died holding it; the caller now owns it (once), consistent
    kFailed      // the caller does not own it
  };

  // Opens the mutex called name, creating it when no live process holds it; null on
  // failure.
  static std::unique_ptr<NamedMutex> Open(std::string_view name) noexcept;

  // A new, separate hold on the same mutex (as a new opener of its name); null on failure.
  std::unique_ptr<NamedMutex> Reopen() const noexcept;

  Locked Lock() noexcept;  // waits without limit
  bool Unlock() noexcept;  // false when the calling thread does not own the mutex
  bool Close() noexcept;   // SharedObject::Close of the mutex's object

  // Whether the thread that last locked the mutex through this handle still owns it
  // and lives. False once that thread ended (or a waiter took the mutex over from it):
  // its acquisitions are gone. True for the calling thread while it owns the mutex.
  // False in a forked child for what its parent locked: the child holds none of it.
  bool LastLockerHolds() const noexcept;

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

 private:
  explicit NamedMutex(std::unique_ptr<SharedObject> object) noexcept;

  std::unique_ptr<SharedObject> object_;
  void* mutex_;                    // the lock's shared state inside object_
  // Where the system has named mutexes: the one beside it (unused elsewhere).
  [[maybe_unused]] void* system_mutex_ = nullptr;
  std::uint64_t last_locker_ = 0;  // identity of the thread that last locked through here
  // The process it did so in, as the home tells processes apart across a fork: in a
  // forked child's copy of the handle, that thread is the parent's (unused elsewhere).
  [[maybe_unused]] std::uint32_t locker_generation_ = 0;
};

}  // namespace cslib::port

#endif  // CSLIB_PORT_NAMED_H
