// Change notices for the watches: a descriptor (a handle on Windows) that a caller's
// own loop can wait on, made ready whenever a watched profile file or registry key may
// have changed. A notice only says "look again"; what changed is found by the watch
// reading the content and comparing it with what it last reported, so a notice may be
// spurious but is never missed: every change made after Take() returned makes the
// notice ready again. No thread is started.
#ifndef CSLIB_PORT_CHANGES_H
#define CSLIB_PORT_CHANGES_H

// Supplied by each home (POSIX: port/posix/changes.cpp; Windows: port/win32/changes.cpp).

#include <cstdint>
#include <memory>
#include <string>

#include "port/clock.h"
#include "port/registry.h"

namespace cslib::port {

// How often a notice that the kernel cannot serve (watch limit reached, a file system
// whose changes may come from another machine, no notification facility) becomes ready
// on its own, so that the watch looks again.
inline constexpr std::uint32_t kChangeCheckIntervalMs = 2000;

class ChangeNotice {
 public:
  virtual ~ChangeNotice() = default;

  // For a caller's event loop: a file descriptor that polls readable (POSIX; -1 on
  // Windows) and a handle that is signalled (Windows; null on POSIX) when Take() has
  // something to say. Valid while the notice lives.
  virtual int Descriptor() const noexcept = 0;
  virtual void* WaitHandle() const noexcept = 0;

  // Waits until the notice is ready or timeout_ms have passed (kForever: no limit; 0:
  // only looks). True when ready, false on timeout or failure. Leaves the notice ready.
  static constexpr std::uint32_t kForever = 0xFFFFFFFF;
  virtual bool Wait(std::uint32_t timeout_ms) noexcept = 0;

  // Takes in what made the notice ready and re-arms it, before the caller reads what it
  // watches: true when something may have changed since the last Take (or since the
  // notice was made). A notice that cannot be re-armed falls back to the interval and
  // answers true.
  virtual bool Take() noexcept = 0;

  // 0 while the system's own notification serves the notice; else the interval in
  // milliseconds at which it becomes ready by itself.
  virtual std::uint32_t IntervalMs() const noexcept = 0;
};

// Waits on `notice` until `ready` (which takes the notice in and compares what is
// watched) says there is something to report (true), or timeout_ms have passed, or a
// signal ended the wait (false). `ready` is asked first, before any wait, and after
// each time the notice fires.
template <class Ready>
bool WaitForChange(ChangeNotice& notice, std::uint32_t timeout_ms, Ready&& ready) {
  const std::uint64_t start = MonotonicTicks();
  for (;;) {
    if (ready()) return true;
    std::uint32_t left = ChangeNotice::kForever;
    if (timeout_ms != ChangeNotice::kForever) {
      const std::uint64_t spent = (MonotonicTicks() - start) / (kMonotonicTicksPerSecond / 1000);
      if (spent >= timeout_ms) return false;
      left = timeout_ms - static_cast<std::uint32_t>(spent);
    }
    if (!notice.Wait(left)) return false;
  }
}

// A notice for the profile file at `path` (a change of its content, its replacement,
// its removal, or a change of any directory on the way to it). Null without memory or
// when no descriptor can be had at all.
std::unique_ptr<ChangeNotice> WatchProfileFile(const std::string& path) noexcept;

// A notice for the registry key `path` below `root` (with `subtree`, also every key
// below it): its values, its subkeys, or the key's coming or going. Null as above.
std::unique_ptr<ChangeNotice> WatchRegistryKey(RegHandle root, const std::string& path,
                                               bool subtree) noexcept;

// Test seam: notices made from now on use the interval check instead of the system's
// notification (true), or the system's where it can (false, the default).
void ForceChangeIntervalForTesting(bool force) noexcept;

}  // namespace cslib::port

#endif  // CSLIB_PORT_CHANGES_H
