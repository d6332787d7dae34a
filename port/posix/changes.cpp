// Change notices from inotify. Each notice has an epoll descriptor of its own, the one
// callers wait on, holding an inotify instance and, where inotify cannot serve, a
// timer. The watched file's directory is watched for events naming the file; every
// directory its path is resolved through is watched for the name looked up there (each
// link of the way followed), and the file itself for edits made through another name.
// An event that may change what the path leads to (a directory renamed, a link
// switched, the file replaced) makes the watches be made afresh at the next Take. A
// watch the kernel refuses (limit reached), a file system that is not local, or a
// queue overflow that keeps recurring gives the timer instead: never silence.
#include "port/changes.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "port/posix/dirwatch.h"
#include "port/posix/fd.h"

namespace cslib::port {
namespace {

std::atomic<bool> force_interval{false};

// How many fork()s this process came out of: a notice made before one shares its
// descriptors with the parent.
std::atomic<unsigned long> forks{0};
void CountFork() {
  forks.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] const bool forks_counted = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;

// Names along the way: only entries appearing, going or being renamed matter there.
constexpr std::uint32_t kChainMask = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// The file's directory: writes to the file through its name as well. No open or read:
// the watch's own reads must not wake it.
constexpr std::uint32_t kDirMask = kChainMask | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// The file itself, through whatever name it is written.
constexpr std::uint32_t kFileMask =
    IN_MASK_ADD | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Entries coming or going in the file's directory: the file's own watch follows them.
constexpr std::uint32_t kEntryMoved = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;

struct Use {
  enum Kind { kChain, kDir, kFile } kind;
  std::string child;  // kChain: the name looked up in this directory
};

class InotifyNotice final : public ChangeNotice {
 public:
  // `dir` absolute; `names` the entries of dir that are watched (the first the file
  // whose own inode is watched too).
  InotifyNotice(std::string dir, std::vector<std::string> names)
      : dir_(std::move(dir)), names_(std::move(names)) {}

  bool Open() {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.ok()) return false;
    if (!force_interval.load(std::memory_order_relaxed)) {
      inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (inotify_.ok() && Add(inotify_.get()) && Arm()) return true;
    }
    return FallBack();
  }

  int Descriptor() const noexcept override { return epoll_.get(); }
  void* WaitHandle() const noexcept override { return nullptr; }
  std::uint32_t IntervalMs() const noexcept override {
    return timer_.ok() ? kChangeCheckIntervalMs : 0;
  }

  bool Wait(std::uint32_t timeout_ms) noexcept override {
    struct epoll_event ev;
    const int timeout = timeout_ms == kForever ? -1
                        : timeout_ms > INT_MAX ? INT_MAX
                                               : static_cast<int>(timeout_ms);
    // A signal ends the wait early (false), so a program can stop on it.
    return ::epoll_wait(epoll_.get(), &ev, 1, timeout) > 0;
  }

  bool Take() noexcept override {
    if (born_ != forks.load(std::memory_order_relaxed)) return Detach();
    if (timer_.ok()) {
      std::uint64_t expirations = 0;
      ssize_t n;
      do {
        n = ::read(timer_.get(), &expirations, sizeof expirations);
      } while (n < 0 && errno == EINTR);
      return true;  // every look is a possible change in this mode
    }
    bool changed = first_;
    first_ = false;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        Note(*ev, &changed);
      }
    }
    if (rearm_) {
      rearm_ = false;
      changed = true;
      if (!Arm()) FallBack();
    }
    return changed;
  }

 private:
  bool Add(int fd) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // In a forked child the instances are the parent's too: reading them would take the
  // parent's notices away. The child gets its own, its epoll instance under the number
  // its caller already holds, and looks afresh.
  bool Detach() {
    born_ = forks.load(std::memory_order_relaxed);
    inotify_.Reset();
    timer_.Reset();
    uses_.clear();
    rearm_ = false;
    Fd fresh(::epoll_create1(EPOLL_CLOEXEC));
    if (!fresh.ok()) {
      epoll_.Reset();  // never touch the parent's set
      return true;
    }
    if (::dup3(fresh.get(), epoll_.get(), O_CLOEXEC) < 0) epoll_.Reset(fresh.Release());
    if (!force_interval.load(std::memory_order_relaxed)) {
      inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (inotify_.ok() && Add(inotify_.get()) && Arm()) return true;
    }
    FallBack();
    return true;
  }

  // What one event means: a change of the file (*changed), a path that may lead
  // elsewhere now (rearm_), or nothing that concerns the watch.
  void Note(const struct inotify_event& ev, bool* changed) {
    if (ev.mask & IN_Q_OVERFLOW) {
      *changed = true;
      rearm_ = true;
      return;
    }
    const auto u = uses_.find(ev.wd);
    if (u == uses_.end()) return;  // a watch dropped at the last re-arm
    const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    const bool gone = (ev.mask & (kGone | IN_IGNORED)) != 0;
    for (const Use& use : u->second) {
      switch (use.kind) {
        case Use::kChain:
          if (gone || name == use.child) {
            *changed = true;
            rearm_ = true;
          }
          break;
        case Use::kDir:
          if (gone) {
            *changed = true;
            rearm_ = true;
            break;
          }
          for (const std::string& each : names_) {
            if (name != each) continue;
            *changed = true;
            // The file's own watch must follow a file moved in or replaced.
            if (ev.mask & (kEntryMoved | IN_ATTRIB)) rearm_ = true;
          }
          break;
        case Use::kFile:
          *changed = true;
          if (ev.mask & (kGone | IN_IGNORED | IN_ATTRIB)) rearm_ = true;
          break;
      }
    }
  }

  bool Watch(const std::string& path, std::uint32_t mask, Use use) {
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask);
    if (wd < 0) return false;
    uses_[wd].push_back(std::move(use));
    return true;
  }

  // Drops every watch and makes them afresh along the path as it resolves now. A
  // missing directory on the way is fine: its parent is watched for its arrival. False
  // when the kernel refuses a watch or the directory is not on a local file system.
  bool Arm() {
    for (const auto& [wd, list] : uses_) ::inotify_rm_watch(inotify_.get(), wd);
    uses_.clear();
    try {
      return ArmPath();
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  bool ArmPath() {
    std::vector<std::string> todo;
    PushParts(dir_, &todo);
    std::string at = "/";
    int links = 0;
    switch (Walk(&at, std::move(todo), &links)) {
      case Way::kRefused:
        return false;
      case Way::kStopped:
        return true;  // nothing can be written below it yet
      case Way::kReached:
        break;
    }
    if (!IsLocalFileSystem(at)) return false;
    if (!Watch(at, kDirMask, Use{Use::kDir, std::string()})) return false;
    for (const std::string& name : names_) {
      const std::string file = at + (at.size() > 1 ? "/" : "") + name;
      // Followed through a link: edits reach the file wherever it lies.
      if (!Watch(file, kFileMask, Use{Use::kFile, std::string()}) && errno != ENOENT) return false;
      // A file that is a link: the way to where it leads is watched as the file's own
      // directory path is, so that the target replaced, or a folder on its way renamed
      // or swapped, is seen too.
      struct stat st;
      if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      std::string from = at;
      todo.clear();
      PushParts(name, &todo);
      if (Walk(&from, std::move(todo), &links) == Way::kRefused) return false;
    }
    return true;
  }

  enum class Way { kRefused, kStopped, kReached };

  // Walks the parts in *todo from the directory *at, each directory watched for the name
  // looked up there and every link followed, leaving *at at the last directory reached.
  // kStopped when a part is missing or not a directory (its coming is watched for),
  // kRefused when the kernel refuses a watch or the links are too many.
  Way Walk(std::string* at, std::vector<std::string> todo, int* links) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain
    while (!todo.empty()) {
      const std::string name = std::move(todo.back());
      todo.pop_back();
      if (name == "..") {
        at->erase(at->size() > 1 ? at->rfind('/') : 1);
        if (at->empty()) *at = "/";
        continue;
      }
      if (!Watch(*at, kChainMask, Use{Use::kChain, name})) return Way::kRefused;
      const std::string next = *at + (at->size() > 1 ? "/" : "") + name;
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Way::kStopped : Way::kRefused;
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || ++*links > kMaxLinks)
          return Way::kRefused;
        if (target[0] == '/') *at = "/";
        PushParts(std::string(target, static_cast<std::size_t>(n)), &todo);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return Way::kStopped;
      *at = next;
    }
    return Way::kReached;
  }

  // The parts of a path in the order they are walked, pushed so that the first is at
  // the back. Empty and "." parts are left out.
  static void PushParts(const std::string& path, std::vector<std::string>* todo) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
      std::size_t next = path.find('/', at);
      if (next == std::string::npos) next = path.size();
      if (next > at && path.compare(at, next - at, ".") != 0)
        parts.push_back(path.substr(at, next - at));
      at = next + 1;
    }
    todo->insert(todo->end(), parts.rbegin(), parts.rend());
  }

  // The interval check: the inotify instance goes, a periodic timer takes its place.
  bool FallBack() {
    if (inotify_.ok()) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, inotify_.get(), nullptr);
      inotify_.Reset();
      uses_.clear();
    }
    if (timer_.ok()) return true;
    timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_.ok()) return false;
    struct itimerspec every {};
    every.it_interval.tv_sec = kChangeCheckIntervalMs / 1000;
    every.it_interval.tv_nsec = static_cast<long>(kChangeCheckIntervalMs % 1000) * 1000000L;
    every.it_value = every.it_interval;
    if (::timerfd_settime(timer_.get(), 0, &every, nullptr) != 0 || !Add(timer_.get())) {
      timer_.Reset();
      return false;
    }
    return true;
  }

  std::string dir_;
  std::vector<std::string> names_;
  Fd epoll_;
  Fd inotify_;
  Fd timer_;
  std::unordered_map<int, std::vector<Use>> uses_;
  bool rearm_ = false;
  bool first_ = true;
  unsigned long born_ = forks.load(std::memory_order_relaxed);
};

// The absolute, lexically normal form of path; empty when it cannot be had.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(path, ec);
  if (ec) return std::string();
  return whole.lexically_normal().string();
}

std::unique_ptr<ChangeNotice> MakeNotice(const std::string& path, bool with_wal) {
  const std::string whole = Absolute(path);
  const std::size_t cut = whole.rfind('/');
  if (cut == std::string::npos || cut + 1 == whole.size()) return nullptr;
  std::string dir = cut == 0 ? std::string("/") : whole.substr(0, cut);
  std::vector<std::string> names{whole.substr(cut + 1)};
  // A registry commit reaches the database's write-ahead log first.
  if (with_wal) names.push_back(names.front() + "-wal");
  auto notice = std::make_unique<InotifyNotice>(std::move(dir), std::move(names));
  if (!notice->Open()) return nullptr;
  return notice;
}

}  // namespace

std::unique_ptr<ChangeNotice> WatchProfileFile(const std::string& path) noexcept {
  try {
    return MakeNotice(path, false);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<ChangeNotice> WatchRegistryKey(RegHandle root, const std::string&, bool) noexcept {
  try {
    // Every key of a root lives in one database: any commit to it is a possible change.
    return MakeNotice(RegistryFile(root), true);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void ForceChangeIntervalForTesting(bool force) noexcept {
  force_interval.store(force, std::memory_order_relaxed);
}

}  // namespace cslib::port
