// Directory change epochs from inotify. Each watched directory is watched itself (any
// event in it counts) and through every directory its path is resolved through, each
// link of the way followed (only events naming the component looked up there count);
// a file in it that a user asks for is watched itself, as a name elsewhere may reach it. A
// watch follows the inodes it resolved once, so any event that may have changed what
// the path leads to (a directory on it renamed, replaced or removed, a link on it
// switched), an overflowed event queue or a change of the mount table makes the
// directory stale: its watches are dropped and made afresh, under a new epoch, when it
// is next asked for. So does a move of the caller to another mount namespace or root
// (told by the root directory's mount and inode, asked for with the events): the mount
// table watched is then that of the caller's new view. Reading events allocates
// nothing, so none is ever lost half-read. A fork gives the child its own instance:
// parent and child must not drain each other's events.
#include "port/posix/dirwatch.h"

#include <unordered_map>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "port/common/forever.h"
#endif

namespace cslib::port {

DirectoryWatcher DirectoryWatcher::profiles_{0};
DirectoryWatcher DirectoryWatcher::registry_{1};

DirectoryWatcher& DirectoryWatcher::ForProfiles() {
  return profiles_;
}

DirectoryWatcher& DirectoryWatcher::ForRegistry() {
  return registry_;
}

#if defined(__linux__)
// File systems whose changes all pass through this kernel, so inotify sees every one.
bool IsLocalFileSystem(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

namespace {

// A watched directory reports every change to its entries; an ancestor only entries
// appearing, going or being renamed (not the busy writes of files in, say, /tmp). One
// inode may serve as both, so masks are only ever added to.
constexpr std::uint32_t kAncestorMask = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t kMask = IN_MASK_ADD | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// A file in a watched directory: its content, links or attributes changed through any
// of its names. Not followed: a linked file is checked through the file anyway.
constexpr std::uint32_t kFileMask = IN_MASK_ADD | IN_DONT_FOLLOW | IN_MODIFY | IN_ATTRIB |
                                    IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

struct Use {
  std::string dir;    // the watched directory this watch serves
  std::string child;  // the path component below the watched inode; empty: the dir itself
  bool file = false;  // a file in dir: any event on it is a change in dir
};

struct Watched {
  std::uint64_t epoch = 0;
  bool stale = false;  // what the path leads to may have changed: watch it afresh
};

// What tells one view of the file tree from another: the root directory's mount and
// inode. Entering another mount namespace (unshare, setns) or root (chroot) changes it.
struct RootView {
  std::uint64_t mount = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const RootView& o) const {
    return mount == o.mount && dev == o.dev && ino == o.ino;
  }
  bool operator!=(const RootView& o) const { return !(*this == o); }
};

struct State {
  int fd = -1;
  int mounts = -1;  // the view's mountinfo, which polls as changed when the table does
  RootView view;    // the view whose mount table `mounts` is
  bool view_known = false;
  std::uint64_t view_switches = 0;  // how often `view` was made another's
  bool unavailable = false;
  bool forked = false;
  std::uint64_t counter = 0;
  std::unordered_map<std::string, Watched> dirs;
  std::unordered_map<int, std::vector<Use>> uses;
  std::unordered_map<std::string, std::vector<int>> watches_of;
};

// One state for each instance, made at load (see port/common/forever.h).
constexpr int kInstances = 2;
Forever<State> states[kInstances];

// The view switches each instance had seen when this thread last asked for its view.
// A thread in a namespace of its own switches the view for all: the others must then
// ask for theirs again, also where they would have skipped the kernel.
thread_local std::uint64_t switches_seen[kInstances] = {};

void AfterForkInChild() {
  for (Forever<State>& each : states) {
    State& s = each.value;
    if (s.fd >= 0) ::close(s.fd);
    if (s.mounts >= 0) ::close(s.mounts);
    s.fd = s.mounts = -1;
    s.view_known = false;
    s.forked = true;
  }
}

// A child must not read its parent's notices: they are the parent's to take.
const bool fork_handler_registered = ::pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;

void MarkAllStale(State& s) {
  for (auto& [dir, watched] : s.dirs) watched.stale = true;
}

// Drops dir's watches and its epoch. Allocates nothing.
void Forget(State& s, const std::string& dir) {
  s.dirs.erase(dir);
  const auto w = s.watches_of.find(dir);
  if (w == s.watches_of.end()) return;
  for (int wd : w->second) {
    auto u = s.uses.find(wd);
    if (u == s.uses.end()) continue;
    std::vector<Use>& list = u->second;
    for (std::size_t i = list.size(); i-- > 0;)
      if (list[i].dir == dir) list.erase(list.begin() + static_cast<long>(i));
    if (list.empty()) {
      ::inotify_rm_watch(s.fd, wd);
      s.uses.erase(u);
    }
  }
  s.watches_of.erase(w);
}

// Takes in every event delivered so far. Allocates nothing: a change is recorded in the
// epoch of each directory it concerns, or makes the directory stale.
void Drain(State& s) {
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        MarkAllStale(s);
        continue;
      }
      const auto u = s.uses.find(ev->wd);
      if (u == s.uses.end()) continue;
      const bool self = (ev->mask & kGone) != 0;
      const std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
      for (const Use& use : u->second) {
        const auto d = s.dirs.find(use.dir);
        if (d == s.dirs.end()) continue;
        // A file's own watch, or a watched directory's content, moves the epoch; an
        // event on a name the path goes through means the path may lead elsewhere now.
        const bool on_path = !use.file && (self || (!use.child.empty() && use.child == name));
        if (on_path)
          d->second.stale = true;
        else if (use.file || use.child.empty())
          d->second.epoch = ++s.counter;
      }
      // The kernel has dropped the watch: a file's, once the file is gone, is pruned
      // from its directory's list when that directory next watches a file.
      if (ev->mask & IN_IGNORED) s.uses.erase(u);
    }
  }
}

// The components of an absolute path without empty, "." or ".." parts; false for any
// other path.
bool Components(const std::string& path, std::vector<std::string>* parts) {
  if (path.empty() || path[0] != '/') return false;
  for (std::size_t at = 1; at < path.size();) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(at, next - at);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(std::move(part));
    at = next + 1;
  }
  return true;
}

// The parts of a link's target, in the order they are walked, pushed onto `todo` (whose
// back is walked next). Empty and "." parts are left out; ".." stays for the walk.
void PushTarget(const std::string& target, std::vector<std::string>* todo) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= target.size();) {
    std::size_t next = target.find('/', at);
    if (next == std::string::npos) next = target.size();
    if (next > at && target.compare(at, next - at, ".") != 0)
      parts.push_back(target.substr(at, next - at));
    at = next + 1;
  }
  todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// Walks dir as the kernel resolves it, one name at a time, following every symbolic
// link on the way (however many, wherever they lie), and watches each directory the
// walk looks a name up in, for that name, before it looks: any later change to what the
// path leads to (a directory renamed or replaced, any link of the chain switched) is
// reported. The directory reached is watched for every change in it.
bool WatchResolved(State& s, const std::string& dir, const std::vector<std::string>& parts) {
  // Plenty for any real chain; a loop of links ends here instead of going round.
  constexpr int kMaxLinks = 40;
  std::vector<int>& mine = s.watches_of[dir];
  const auto watch = [&](const std::string& path, std::uint32_t mask, const std::string& child) {
    const int wd = ::inotify_add_watch(s.fd, path.c_str(), mask);
    if (wd < 0) return false;
    s.uses[wd].push_back(Use{dir, child});
    mine.push_back(wd);
    return true;
  };
  std::vector<std::string> todo(parts.rbegin(), parts.rend());
  std::string at = "/";  // the directory reached so far, free of links
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      at.erase(at.size() > 1 ? at.rfind('/') : 1);
      if (at.empty()) at = "/";
      continue;
    }
    if (!watch(at, kAncestorMask, name)) return false;
    const std::string next = at + (at.size() > 1 ? "/" : "") + name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || ++links > kMaxLinks) return false;
      if (target[0] == '/') at = "/";
      PushTarget(std::string(target, static_cast<std::size_t>(n)), &todo);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    at = next;
  }
  return watch(at, kMask, std::string());
}

// Watches dir, its way from the root and every link on it. Only plain absolute paths
// are watched: a relative one moves with the working directory.
bool Watch(State& s, const std::string& dir) {
  std::vector<std::string> parts;
  if (!Components(dir, &parts) || !IsLocalFileSystem(dir)) return false;
  if (!WatchResolved(s, dir, parts)) {
    Forget(s, dir);
    return false;
  }
  s.dirs[dir] = Watched{++s.counter, false};
  return true;
}

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U  // since Linux 6.8: never reused
#endif

// The calling thread's view (a thread may have a mount namespace of its own).
bool ViewOf(RootView* view) {
  struct statx sx;
  if (::statx(AT_FDCWD, "/", AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID | STATX_MNT_ID_UNIQUE,
              &sx) != 0 ||
      !(sx.stx_mask & STATX_INO))
    return false;
  view->dev = (std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  view->ino = sx.stx_ino;
  if (sx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) {
    view->mount = sx.stx_mnt_id;
    return true;
  }
  // A kernel that gives no mount id (before 5.8): the namespace's own, at a higher price.
  struct stat ns;
  if (::stat("/proc/thread-self/ns/mnt", &ns) != 0) return false;
  view->mount = ns.st_ino;
  return true;
}

// Makes the mount table watched that of the view the caller's paths are resolved in
// now; every directory is watched afresh once the view changed. False when the view or
// its table cannot be had: then nothing may be trusted.
bool FollowView(State& s) {
  RootView now;
  if (!ViewOf(&now)) {
    s.view_known = false;
    return false;
  }
  if (s.view_known && now == s.view) return true;
  int table = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (table < 0) table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (table < 0) {
    s.view_known = false;
    return false;
  }
  if (s.mounts >= 0) ::close(s.mounts);
  s.mounts = table;
  s.view = now;
  s.view_known = true;
  ++s.view_switches;
  MarkAllStale(s);
  return true;
}

// Asks, without waiting, whether events are ready and whether the mount table changed.
void Poll(State& s) {
  struct pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.mounts, POLLPRI, 0}};
  const nfds_t count = s.mounts >= 0 ? 2 : 1;
  int n;
  do {
    n = ::poll(fds, count, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  if (count == 2 && (fds[1].revents & (POLLPRI | POLLERR))) MarkAllStale(s);
  if (fds[0].revents & POLLIN) Drain(s);
}

}  // namespace

std::uint64_t DirectoryWatcher::Epoch(const std::string& dir, bool take_events) {
  assert(slot_ >= 0 && slot_ < kInstances);
  State& s = states[slot_].value;
  if (s.forked) {
    s.forked = false;
    s.dirs.clear();
    s.uses.clear();
    s.watches_of.clear();
  }
  if (s.fd < 0) {
    if (s.unavailable) return 0;
    s.fd = fork_handler_registered ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
    if (s.fd < 0) {
      s.unavailable = true;
      return 0;
    }
  }
  // Without the mount table's notice a mount over a watched directory would go unseen:
  // then nothing is trusted, and every copy is checked through its file. The view is
  // asked for with the events: a process may enter another mount namespace between two
  // calls, and the table it opened before speaks only for the old one.
  // What another thread watched since this one last asked may be of another view.
  if (switches_seen[slot_] != s.view_switches) take_events = true;
  if (take_events && FollowView(s)) Poll(s);
  switches_seen[slot_] = s.view_switches;
  if (!s.view_known) return 0;
  const auto it = s.dirs.find(dir);
  if (it != s.dirs.end()) {
    if (!it->second.stale) return it->second.epoch;
    Forget(s, dir);
  }
  try {
    if (Watch(s, dir)) return s.dirs[dir].epoch;
  } catch (const std::bad_alloc&) {
    Forget(s, dir);
  }
  return 0;
}

bool DirectoryWatcher::WatchFile(const std::string& dir, const std::string& path,
                                 std::uint64_t epoch) {
  assert(slot_ >= 0 && slot_ < kInstances);
  State& s = states[slot_].value;
  const auto d = s.dirs.find(dir);
  if (epoch == 0 || s.fd < 0 || d == s.dirs.end() || d->second.stale || d->second.epoch != epoch)
    return false;
  const int wd = ::inotify_add_watch(s.fd, path.c_str(), kFileMask);
  if (wd < 0) return errno == ENOENT;
  try {
    std::vector<Use>& list = s.uses[wd];
    for (const Use& use : list)
      if (use.file && use.dir == dir) return true;
    // Files replaced since their watch was made leave numbers the kernel has dropped.
    std::vector<int>& mine = s.watches_of[dir];
    std::size_t kept = 0;
    for (int each : mine)
      if (s.uses.count(each)) mine[kept++] = each;
    mine.resize(kept);
    mine.push_back(wd);
    list.push_back(Use{dir, std::string(), true});
    return true;
  } catch (const std::bad_alloc&) {
    // Neither half of the record may be left: the directory is watched afresh.
    Forget(s, dir);
    const auto u = s.uses.find(wd);
    if (u != s.uses.end() && u->second.empty()) {
      ::inotify_rm_watch(s.fd, wd);
      s.uses.erase(u);
    }
    return false;
  }
}

#else

bool IsLocalFileSystem(const std::string&) {
  return false;
}

std::uint64_t DirectoryWatcher::Epoch(const std::string&, bool) {
  return 0;
}

bool DirectoryWatcher::WatchFile(const std::string&, const std::string&, std::uint64_t) {
  return false;
}

#endif

}  // namespace cslib::port
