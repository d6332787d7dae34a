// The forgetful file system: libfuse's path interface over a backing folder, every
// change logged with the node it touches (nodes get ids of their own, as the backing
// file system reuses inode numbers), and the replay that turns the log into the states
// a power loss may leave.
#define FUSE_USE_VERSION 31
#include "support/forgetfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace cstest {

using forgetfs::Event;
using forgetfs::Id;
using forgetfs::Node;

namespace {
// Any lookup of a name with this prefix under the mount's root is taken as a mark, never as a
// file; the digits after it are the mark's number.
constexpr char kMarkPrefix[] = "/.forgetfs-mark-";
// Id 1 is kept for the backing folder itself, which the constructor maps and logs before anything
// is served.
constexpr Id kRoot = 1;
}  // namespace

// Everything the FUSE callbacks share: the backing folder's descriptor, the log, and the map from
// backing inode numbers to the log's own ids; callbacks that change the log or the map take the
// mutex first.
struct ForgetfulFs::State {
  int root = -1;  // the backing folder
  std::mutex mutex;
  std::vector<Event> log;
  // Backing inode number to id; Created overwrites an entry, so a number the backing file system
  // reuses gets a fresh id instead of the one of a removed node.
  std::unordered_map<ino_t, Id> ids;
  // Ids only grow, so no two nodes made through the mount share one.
  Id next = kRoot + 1;
  struct fuse* fuse = nullptr;

  // The pointer handed to fuse_new, which DoInit returns so that the context keeps carrying it.
  static State& Of() { return *static_cast<State*>(fuse_get_context()->private_data); }

  // Turns a mount path into one relative to the backing folder for the *at calls: "/a/b" becomes
  // "a/b", and "/" becomes ".".
  static const char* Rel(const char* path) { return path[1] ? path + 1 : "."; }

  // The id of what the backing folder holds at rel, or of the open file fd.
  Id IdOf(const struct stat& st) {
    const auto it = ids.find(st.st_ino);
    if (it != ids.end()) return it->second;
    return ids[st.st_ino] = next++;  // a node made outside the mount: not expected
  }
  // Returns 0 when nothing is there; 0 is also the "no target" value of a name event.
  Id IdAt(const char* rel) {
    struct stat st;
    if (::fstatat(root, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return IdOf(st);
  }
  Id IdOfFd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    return IdOf(st);
  }

  // The parent folder's id and the last name of path.
  Id Parent(const char* path, std::string* name) {
    // For "/a/b" the cut is at 2, the name "b" and the folder "a"; for "/b" the cut is at 0 and
    // the folder is the root, ".".
    const std::string p(path);
    const std::size_t cut = p.rfind('/');
    *name = p.substr(cut + 1);
    const std::string dir = cut == 0 ? "." : p.substr(1, cut - 1);
    // Returns 0 should the parent folder not be found.
    return IdAt(dir.c_str());
  }

  // Logs a node just made at rel (under the parent given) and its name.
  void Created(const char* path, Node::Type type, const std::string& target = {}) {
    // Looked up before the new node's id is handed out, so the parent keeps its own id.
    std::string name;
    const Id parent = Parent(path, &name);
    struct stat st;
    if (::fstatat(root, Rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Always a fresh id, even when the inode number is still in the map from a node since removed.
    const Id id = next++;
    ids[st.st_ino] = id;
    // The node is logged before its name, so the replay makes it before any folder points to it.
    Event made{Event::kNew};
    made.id = id;
    made.type = type;
    // Only the permission bits; the kind of node goes in type.
    made.mode = st.st_mode & 07777;
    made.bytes = target;
    log.push_back(std::move(made));
    Event named{Event::kName};
    named.id = parent;
    named.name = name;
    named.target = id;
    log.push_back(std::move(named));
  }
};

namespace {

using State = ForgetfulFs::State;

// Turns a libc result of -1 into FUSE's negative error number; other values pass through.
int Errno(int rc) {
  return rc < 0 ? -errno : rc;
}

int DoGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  State& s = State::Of();
  // Checked before anything else, so a mark never reaches the backing folder; Mark's stat gets
  // ENOENT and nothing is made.
  if (std::strncmp(path, kMarkPrefix, sizeof kMarkPrefix - 1) == 0) {
    std::lock_guard<std::mutex> g(s.mutex);
    Event mark{Event::kMark};
    // The digits after the prefix: for "/.forgetfs-mark-12" the mark is 12.
    mark.offset = std::strtoull(path + sizeof kMarkPrefix - 1, nullptr, 10);
    s.log.push_back(std::move(mark));
    return -ENOENT;
  }
  // With an open file its descriptor answers, so a file already unlinked still has attributes.
  if (fi) return Errno(::fstat(static_cast<int>(fi->fh), st));
  return Errno(::fstatat(s.root, State::Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int DoReadlink(const char* path, char* buf, size_t size) {
  // One byte is held back for the terminating zero, which readlinkat does not write.
  const ssize_t n = ::readlinkat(State::Of().root, State::Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int DoMkdir(const char* path, mode_t mode) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  // The backing call comes first, so only changes that really happened are logged.
  if (::mkdirat(s.root, State::Rel(path), mode) != 0) return -errno;
  s.Created(path, Node::kDir);
  return 0;
}

int DoSymlink(const char* target, const char* path) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  if (::symlinkat(target, s.root, State::Rel(path)) != 0) return -errno;
  // The link's target goes into the kNew event's bytes and so becomes the node's data in the
  // replay.
  s.Created(path, Node::kLink, target);
  return 0;
}

// Shared by unlink and rmdir; flags picks which.
int Remove(const char* path, int flags) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  std::string name;
  // The parent's id is found before the unlink; the logged event has no target, which means the
  // name is gone.
  const Id parent = s.Parent(path, &name);
  if (::unlinkat(s.root, State::Rel(path), flags) != 0) return -errno;
  Event e{Event::kName};
  e.id = parent;
  e.name = name;
  s.log.push_back(std::move(e));
  return 0;
}

int DoUnlink(const char* path) {
  return Remove(path, 0);
}
int DoRmdir(const char* path) {
  return Remove(path, AT_REMOVEDIR);
}

int DoRename(const char* from, const char* to, unsigned int flags) {
  // Only the no-replace flag is accepted; any other, such as an exchange, gets EINVAL.
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  // The moved node's id has to be read while the old name still exists.
  const Id id = s.IdAt(State::Rel(from));
  Event e{Event::kName};
  e.from_dir = s.Parent(from, &e.from_name);
  e.id = s.Parent(to, &e.name);
  e.target = id;
  // The event is built first but logged only when the rename succeeds.
  if (::renameat2(s.root, State::Rel(from), s.root, State::Rel(to), flags) != 0) return -errno;
  s.log.push_back(std::move(e));
  return 0;
}

int DoLink(const char* from, const char* to) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  if (::linkat(s.root, State::Rel(from), s.root, State::Rel(to), 0) != 0) return -errno;
  Event e{Event::kName};
  e.id = s.Parent(to, &e.name);
  // A hard link shares the inode, so this is the id of the node linked from; the replay writes
  // such nodes as hard links again.
  e.target = s.IdAt(State::Rel(to));
  s.log.push_back(std::move(e));
  return 0;
}

int DoChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  const int rc =
      fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::fchmodat(s.root, State::Rel(path), mode, 0);
  if (rc != 0) return -errno;
  Event e{Event::kMode};
  // Either way the id is that of the node just changed.
  e.id = fi ? s.IdOfFd(static_cast<int>(fi->fh)) : s.IdAt(State::Rel(path));
  e.mode = mode & 07777;
  s.log.push_back(std::move(e));
  return 0;
}

// Ownership is not part of a node, so chown is passed on and never logged.
int DoChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  State& s = State::Of();
  return Errno(fi ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                  : ::fchownat(s.root, State::Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

// Also used for a size change by fallocate and for O_TRUNC at open; offset carries the new size.
void Truncated(State& s, Id id, std::uint64_t size) {
  Event e{Event::kTruncate};
  e.id = id;
  e.offset = size;
  s.log.push_back(std::move(e));
}

int DoTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  // Without an open file, a descriptor is opened just for this call and closed below.
  int fd = fi ? static_cast<int>(fi->fh) : ::openat(s.root, State::Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = ::ftruncate(fd, size);
  // errno is saved because the logging and the close can change it.
  const int error = errno;
  if (rc == 0) Truncated(s, s.IdOfFd(fd), static_cast<std::uint64_t>(size));
  if (!fi) ::close(fd);
  return rc == 0 ? 0 : -error;
}

int OpenAt(const char* path, struct fuse_file_info* fi, bool create, mode_t mode) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  struct stat before;
  // Whether the file existed decides below between a creation and a truncation.
  const bool existed = ::fstatat(s.root, State::Rel(path), &before, AT_SYMLINK_NOFOLLOW) == 0;
  // O_CREAT and O_EXCL are kept only for create, so a plain open can never make a file the log
  // does not know of.
  int flags = (fi->flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC;
  if (create) flags |= O_CREAT | (fi->flags & O_EXCL);
  const int fd = ::openat(s.root, State::Rel(path), flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  // A file created here is new and empty, so no truncation is logged; an existing file opened with
  // O_TRUNC for writing is logged as truncated to 0.
  if (create && !existed) {
    s.Created(path, Node::kFile);
  } else if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY) {
    Truncated(s, s.IdOfFd(fd), 0);
  }
  return 0;
}

int DoOpen(const char* path, struct fuse_file_info* fi) {
  return OpenAt(path, fi, false, 0);
}
int DoCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return OpenAt(path, fi, true, mode);
}

int DoRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  // Reads change nothing, so they take no lock and log nothing.
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int DoWrite(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  const int fd = static_cast<int>(fi->fh);
  // pwrite may write fewer bytes than asked; only the n written go into the log.
  const ssize_t n = ::pwrite(fd, buf, size, offset);
  if (n < 0) return -errno;
  Event e{Event::kWrite};
  e.id = s.IdOfFd(fd);
  e.offset = static_cast<std::uint64_t>(offset);
  e.bytes.assign(buf, static_cast<std::size_t>(n));
  s.log.push_back(std::move(e));
  return static_cast<int>(n);
}

int DoStatfs(const char*, struct statvfs* st) {
  return Errno(::fstatvfs(State::Of().root, st));
}

// The backing descriptor stored in fh at open is closed; nothing is logged.
int DoRelease(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

// Both fsync and fdatasync end here; either one makes the file's data and mode durable in the
// replay.
int DoFsync(const char*, int, struct fuse_file_info* fi) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  Event e{Event::kSyncData};
  e.id = s.IdOfFd(static_cast<int>(fi->fh));
  s.log.push_back(std::move(e));
  return 0;
}

int DoOpendir(const char* path, struct fuse_file_info* fi) {
  // The descriptor is kept in fh for DoReaddir and closed by DoReleasedir.
  const int fd = ::openat(State::Of().root, State::Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int DoReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
  // closedir closes the descriptor fdopendir was given, so a duplicate is used to keep fh open.
  const int fd = ::dup(static_cast<int>(fi->fh));
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return -ENOMEM;
  }
  ::rewinddir(dir);
  // The duplicate shares its position with fh and was rewound first; every entry is passed with
  // offset 0, so the whole folder is listed in one call, and the loop stops when the filler
  // reports its buffer full.
  while (const struct dirent* entry = ::readdir(dir)) {
    if (fill(buf, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int DoReleasedir(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

// Logs that the folder's names are durable; the replay then applies its pending name changes.
int DoFsyncdir(const char* path, int, struct fuse_file_info*) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  Event e{Event::kSyncNames};
  e.id = s.IdAt(State::Rel(path));
  s.log.push_back(std::move(e));
  return 0;
}

// Times are not part of a node, so they are passed on and not logged.
int DoUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  State& s = State::Of();
  return Errno(fi ? ::futimens(static_cast<int>(fi->fh), tv)
                  : ::utimensat(s.root, State::Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int DoAccess(const char* path, int mask) {
  return Errno(::faccessat(State::Of().root, State::Rel(path), mask, 0));
}

// An allocation that leaves the size alone changes nothing the replay keeps; only a size change is
// logged, as a truncation to the new size.
int DoFallocate(const char*, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  State& s = State::Of();
  std::lock_guard<std::mutex> g(s.mutex);
  const int fd = static_cast<int>(fi->fh);
  struct stat before;
  if (::fstat(fd, &before) != 0) return -errno;
  if (::fallocate(fd, mode, offset, length) != 0) return -errno;
  struct stat after;
  if (::fstat(fd, &after) == 0 && after.st_size != before.st_size)
    Truncated(s, s.IdOfFd(fd), static_cast<std::uint64_t>(after.st_size));
  return 0;
}

void* DoInit(struct fuse_conn_info*, struct fuse_config* config) {
  // Every change must reach the log; the kernel may keep nothing of its own.
  config->use_ino = 1;
  // Without it an unlink of an open file would be a rename to a hidden name, not a removal.
  config->hard_remove = 1;
  config->direct_io = 0;
  config->kernel_cache = 0;
  // Zero timeouts make the kernel ask again at every lookup; above all the negative one, or a mark
  // name already looked up once would not reach DoGetattr again.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  // What init returns becomes the context's private_data from then on, so State::Of keeps finding
  // the state.
  return fuse_get_context()->private_data;
}

struct fuse_operations Operations() {
  struct fuse_operations ops = {};
  ops.getattr = DoGetattr;
  ops.readlink = DoReadlink;
  ops.mkdir = DoMkdir;
  ops.unlink = DoUnlink;
  ops.rmdir = DoRmdir;
  ops.symlink = DoSymlink;
  ops.rename = DoRename;
  ops.link = DoLink;
  ops.chmod = DoChmod;
  ops.chown = DoChown;
  ops.truncate = DoTruncate;
  ops.open = DoOpen;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.statfs = DoStatfs;
  ops.release = DoRelease;
  ops.fsync = DoFsync;
  ops.opendir = DoOpendir;
  ops.readdir = DoReaddir;
  ops.releasedir = DoReleasedir;
  ops.fsyncdir = DoFsyncdir;
  ops.init = DoInit;
  ops.access = DoAccess;
  ops.create = DoCreate;
  ops.utimens = DoUtimens;
  ops.fallocate = DoFallocate;
  return ops;
}

}  // namespace

// The checks run in order, so the first missing thing is the one reported; an empty string means
// the file system can run.
std::string ForgetfulFs::Unavailable() {
  if (::geteuid() != 0) return "the forgetful file system needs root (it mounts FUSE)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "the forgetful file system needs /dev/fuse";
  if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0)
    return "the forgetful file system needs fusermount3 (package fuse3)";
  return {};
}

ForgetfulFs::ForgetfulFs() : state_(new State) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used when set and not empty, else /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/forgetfs-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error_ = "cannot make a temporary folder";
    return;
  }
  root_ = pattern;
  backing_ = root_ + "/backing";
  mount_ = root_ + "/mnt";
  // The states are checked by writing to them too: in memory, where a sync costs
  // nothing, when the machine has a memory file system.
  std::string states = "/dev/shm/forgetfs-states-XXXXXX";
  // mkdtemp makes the /dev/shm folder itself; only the fallback under root_ is made below.
  scratch_ = ::mkdtemp(states.data()) ? states : root_ + "/states";
  if (::mkdir(backing_.c_str(), 0755) != 0 || ::mkdir(mount_.c_str(), 0755) != 0 ||
      (scratch_ == root_ + "/states" && ::mkdir(scratch_.c_str(), 0755) != 0)) {
    error_ = "cannot make the folders of the mount";
    return;
  }
  state_->root = ::open(backing_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (state_->root < 0 || ::fstat(state_->root, &st) != 0) {
    error_ = "cannot open the backing folder";
    return;
  }
  // The backing folder is id 1 and gets its kNew at the head of the log, as it is never created
  // through the mount.
  state_->ids[st.st_ino] = kRoot;
  Event root{Event::kNew};
  root.id = kRoot;
  root.type = Node::kDir;
  root.mode = 0755;
  state_->log.push_back(root);

  // A watcher process unmounts should this program die with the mount up (killed, say):
  // it waits for the end of a pipe only this program holds, or for being orphaned.
  int ends[2];
  // O_CLOEXEC keeps the write end out of programs the tests exec, so only this process and its
  // forks hold it.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error_ = "cannot make the watcher's pipe";
    return;
  }
  // Taken before the fork; the watcher compares it with getppid to tell that it was orphaned.
  const pid_t parent = ::getpid();
  // The fork comes before fuse_new and fuse_mount, so the watcher holds no copy of the FUSE
  // device.
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    ::close(ends[1]);
    for (;;) {
      struct pollfd p = {ends[0], POLLIN, 0};
      char byte;
      // Polls every 100 ms: a readable pipe whose read returns 0 or less means every write end is
      // closed; another parent means this program is gone.
      if ((::poll(&p, 1, 100) > 0 && ::read(ends[0], &byte, 1) <= 0) || ::getppid() != parent)
        break;
    }
    // Once nothing is mounted there, the folders go too (the program that made them
    // may be gone); with the mount still up they are left, so as never to walk it.
    if (::umount2(mount_.c_str(), MNT_DETACH) == 0 || errno == EINVAL) {
      // EINVAL from umount2 means nothing is mounted there; errors of remove_all are ignored so
      // both folders are tried.
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
      std::filesystem::remove_all(root_, ec);
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  // The parent closes the read end either way; on a failed fork the write end goes too.
  if (watcher < 0) {
    ::close(ends[1]);
    error_ = "cannot start the watcher";
    return;
  }
  watch_ = ends[1];
  watcher_ = watcher;
  // Arguments for fuse_new: the name and subtype the mount shows in the mount table.
  const char* argv[] = {"forgetfs", "-o", "fsname=forgetfs,subtype=forgetfs"};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const struct fuse_operations ops = Operations();
  state_->fuse = fuse_new(&args, &ops, sizeof ops, state_.get());
  fuse_opt_free_args(&args);  // fuse_new copies what it keeps
  if (!state_->fuse) {
    error_ = "fuse_new failed";
    return;
  }
  if (fuse_mount(state_->fuse, mount_.c_str()) != 0) {
    error_ = "the mount failed";
    fuse_destroy(state_->fuse);
    state_->fuse = nullptr;
    return;
  }
  mounted_ = true;
  struct fuse* fuse = state_->fuse;
  // fuse_loop serves requests on this thread until PowerOff's fuse_exit and unmount end it.
  server_ = std::thread([fuse] { fuse_loop(fuse); });
}

ForgetfulFs::~ForgetfulFs() {
  // Unmounts first, so the serving thread is joined before fuse_destroy frees what it uses.
  PowerOff();
  if (state_->fuse) fuse_destroy(state_->fuse);
  if (state_->root >= 0) ::close(state_->root);
  // Closing the write end ends the watcher, which then finds nothing mounted and removes the
  // folders; waitpid is retried when interrupted.
  if (watch_ >= 0) {
    ::close(watch_);
    int status;
    while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  // The watcher may have removed them already; the error code keeps remove_all from throwing.
  if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

// For mount "/tmp/forgetfs-x/mnt" and n 3 it stats "/tmp/forgetfs-x/mnt/.forgetfs-mark-3";
// DoGetattr logs mark 3 and answers ENOENT, and the result is ignored.
void ForgetfulFs::Mark(const std::string& mount, int n) {
  struct stat st;
  ::stat((mount + kMarkPrefix + std::to_string(n)).c_str(), &st);
}

void ForgetfulFs::InChild() const {
  // The FUSE device the parent's serving thread reads is closed in the child.
  if (state_->fuse) ::close(fuse_session_fd(fuse_get_session(state_->fuse)));
  if (state_->root >= 0) ::close(state_->root);
  if (watch_ >= 0) ::close(watch_);
}

void ForgetfulFs::PowerOff() {
  // mounted_ goes false first, so a second call, as from the destructor, does nothing.
  if (!mounted_) return;
  mounted_ = false;
  fuse_exit(state_->fuse);
  // Detached: the serving thread's read then ends, and nothing that still looks at the
  // mount can hold it up.
  if (::umount2(mount_.c_str(), MNT_DETACH) != 0) {
    // Fallback: fusermount3 with a lazy unmount, its errors silenced; only a failure of both is
    // reported.
    const std::string command = "fusermount3 -u -z '" + mount_ + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "forgetfs: unmount failed\n");
  }
  // The join waits for fuse_loop to return; fuse_unmount then finishes the session's teardown.
  if (server_.joinable()) server_.join();
  fuse_unmount(state_->fuse);
}

// Complete only after PowerOff; before it the serving thread may still append.
const std::vector<Event>& ForgetfulFs::log() const {
  return state_->log;
}

// The replay.

PowerLossReplay::PowerLossReplay(const std::vector<Event>& log) : log_(log) {}

// Brings one change into an image; an id not yet in the image gets an empty node.
void PowerLossReplay::Apply(const Event& e, Image* image) {
  switch (e.kind) {
    case Event::kNew: {
      Node& n = (*image)[e.id];
      // Resets the node, so anything held under its id before is dropped.
      n = Node{};
      n.type = e.type;
      n.mode = e.mode;
      n.data = e.bytes;
      break;
    }
    case Event::kWrite: {
      std::string& data = (*image)[e.id].data;
      // Growing first fills any gap with zero bytes: data "ab" with "xyz" at offset 4 becomes
      // "ab\0\0xyz", 7 bytes.
      if (data.size() < e.offset + e.bytes.size()) data.resize(e.offset + e.bytes.size());
      data.replace(e.offset, e.bytes.size(), e.bytes);
      break;
    }
    case Event::kTruncate:
      (*image)[e.id].data.resize(e.offset);
      break;
    case Event::kMode:
      (*image)[e.id].mode = e.mode;
      break;
    case Event::kName:
      // The old name is erased before the new one is set, so a rename onto the same name in the
      // same folder leaves it in place.
      if (e.from_dir) (*image)[e.from_dir].entries.erase(e.from_name);
      // Target 0 marks a removal.
      if (e.target)
        (*image)[e.id].entries[e.name] = e.target;
      else
        (*image)[e.id].entries.erase(e.name);
      break;
    default:
      break;
  }
}

// live_ takes every change at once; durable_ takes only what a sync made durable, the rest waits
// in pending_.
bool PowerLossReplay::Next() {
  if (at_ >= log_.size()) return false;
  const std::size_t index = at_++;
  const Event& e = log_[index];
  Apply(e, &live_);
  switch (e.kind) {
    case Event::kNew:
      // A node exists, unnamed, once it is made: only its name can be lost.
      Apply(e, &durable_);
      break;
    case Event::kWrite:
    case Event::kTruncate:
    case Event::kMode:
    case Event::kName:
      pending_.push_back(index);
      break;
    case Event::kSyncData: {
      // The node's data and mode are copied from the live state as they stand, which covers every
      // pending change to them.
      const Node& now = live_[e.id];
      Node& kept = durable_[e.id];
      kept.data = now.data;
      kept.mode = now.mode;
      std::vector<std::size_t> still;
      for (const std::size_t i : pending_) {
        const Event& p = log_[i];
        // Data and mode changes of this node leave pending; names never persist through a file
        // sync.
        if (p.kind == Event::kName || p.id != e.id) still.push_back(i);
      }
      pending_.swap(still);
      break;
    }
    case Event::kSyncNames: {
      // Every pending name change of this folder persists, and with a rename its other
      // half; those are replayed on the durable image in their order.
      std::vector<std::size_t> still;
      for (const std::size_t i : pending_) {
        const Event& p = log_[i];
        // A rename is matched by either folder, so both halves persist together.
        if (p.kind == Event::kName && (p.id == e.id || p.from_dir == e.id))
          Apply(p, &durable_);
        else
          still.push_back(i);
      }
      pending_.swap(still);
      break;
    }
    case Event::kMark:
      // The number of the latest mark, not a count of marks taken.
      marks_ = static_cast<int>(e.offset);
      break;
  }
  return true;
}

bool PowerLossReplay::Offers(Keep keep) const {
  switch (keep) {
    case Keep::kNothing:
      return true;
    case Keep::kNames:
    case Keep::kData:
      return !pending_.empty();
    case Keep::kNewest:
      // With one change pending, kNewest gives what kNames or kData does; it needs the newest
      // pending change to be the event just taken, index at_ - 1: pending {4, 7} with at_ 8 offers
      // it.
      return pending_.size() > 1 && pending_.back() + 1 == at_;
  }
  return false;
}

bool PowerLossReplay::Live(const std::string& path, std::string* content) const {
  // Walks one part at a time from the root: for "a/b" it looks up "a" in the root, then "b" in
  // that; an empty part, as in "" or "a/", matches no name and fails.
  Id at = kRoot;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t cut = path.find('/', from);
    const std::string part = path.substr(from, cut == std::string::npos ? cut : cut - from);
    const auto node = live_.find(at);
    if (node == live_.end()) return false;
    const auto entry = node->second.entries.find(part);
    if (entry == node->second.entries.end()) return false;
    at = entry->second;
    if (cut == std::string::npos) break;
    from = cut + 1;
  }
  const auto node = live_.find(at);
  if (node == live_.end() || node->second.type != Node::kFile) return false;
  *content = node->second.data;
  return true;
}

namespace {

// Writes a node and everything under it at path; written maps each id to the first path it was
// written at.
bool WriteTree(const std::map<Id, Node>& image, Id id, const std::string& path,
               std::map<Id, std::string>* written) {
  const auto it = image.find(id);
  if (it == image.end()) return true;  // named but never made: cannot happen
  const Node& n = it->second;
  // A file or link met again is written as a hard link to its first copy; a folder never is.
  if (const auto seen = written->find(id); seen != written->end() && n.type != Node::kDir)
    return ::link(seen->second.c_str(), path.c_str()) == 0;
  (*written)[id] = path;
  switch (n.type) {
    case Node::kDir:
      // Owner bits are added so the folder's children can be written into it.
      if (::mkdir(path.c_str(), n.mode | 0700) != 0) return false;
      for (const auto& [name, child] : n.entries)
        if (!WriteTree(image, child, path + "/" + name, written)) return false;
      return true;
    case Node::kLink:
      return ::symlink(n.data.c_str(), path.c_str()) == 0;
    case Node::kFile: {
      // O_EXCL makes a file already there fail the write.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, n.mode);
      if (fd < 0) return false;
      bool ok = ::write(fd, n.data.data(), n.data.size()) == static_cast<ssize_t>(n.data.size());
      // The mode is set again after the open, as the umask can strip bits at creation.
      ok = ::fchmod(fd, n.mode) == 0 && ok;
      return ::close(fd) == 0 && ok;
    }
  }
  return false;
}

}  // namespace

bool PowerLossReplay::Materialize(Keep keep, const std::string& dir) const {
  // A copy, so Materialize never changes the replay's own state.
  Image image = durable_;
  // kNewest adds only the last pending change; the loop below then adds nothing for it or for
  // kNothing.
  if (keep == Keep::kNewest && !pending_.empty()) Apply(log_[pending_.back()], &image);
  for (const std::size_t i : pending_) {
    const Event& e = log_[i];
    const bool name = e.kind == Event::kName;
    if ((keep == Keep::kNames && name) || (keep == Keep::kData && !name)) Apply(e, &image);
  }
  std::map<Id, std::string> written;
  // WriteTree makes dir itself as the root's folder, which is why dir must not exist yet.
  return WriteTree(image, kRoot, dir, &written);
}

}  // namespace cstest
