// Change epochs for directories, so the INI cache can tell without a stat per file
// that nothing in a directory has changed since it last looked. On Linux an inotify
// instance watches each directory and every directory on the path to it (a rename of
// any of them is seen too); elsewhere, and where a directory cannot be watched (it is
// missing, the watch limit is reached, or the file system is not local), Epoch gives
// 0 and the caller checks the file itself.
#ifndef CSLIB_PORT_POSIX_DIRWATCH_H
#define CSLIB_PORT_POSIX_DIRWATCH_H

#include <cstdint>
#include <string>

namespace cslib::port {

// Whether every change to files in `dir` passes through this kernel (a local file
// system), so that inotify sees it. False when it cannot be told, and off Linux.
bool IsLocalFileSystem(const std::string& dir);

// Each user has an instance of its own (its own inotify descriptor), so that none needs
// another's lock. Not thread-safe: the user serialises every call to its instance (the
// INI cache's mutex, the registry's), and no call is under way when the process forks.
class DirectoryWatcher {
 public:
  static DirectoryWatcher& ForProfiles();
  static DirectoryWatcher& ForRegistry();

  // A value that differs from every earlier result for `dir` once anything in dir, or
  // any directory on the path to it, has changed since that result was given (events
  // already delivered are taken in first). 0 when dir cannot be watched. Without
  // `take_events` the events are not looked for: the result is what it would have
  // been at the last call that took them (for several reads that share one check).
  std::uint64_t Epoch(const std::string& dir, bool take_events = true);

  // Makes every later change to the file at `path` in `dir` move dir's epoch, made
  // through whatever name (a hard link made elsewhere later, or an edit through one,
  // is announced to the file, not to dir). Called after an Epoch(dir) that gave
  // `epoch` and before the file is looked at. True as well when no file is there (its
  // arrival is a change in dir); false when it cannot be watched or dir's epoch has
  // moved since: then the copy must be checked through the file every time.
  bool WatchFile(const std::string& dir, const std::string& path, std::uint64_t epoch);

 private:
  explicit constexpr DirectoryWatcher(int slot) noexcept : slot_(slot) {}
  static DirectoryWatcher profiles_, registry_;
  int slot_;  // which of the watcher file's states is this instance's
};

}  // namespace cslib::port

#endif  // CSLIB_PORT_POSIX_DIRWATCH_H
