// A file system that forgets, for power-loss tests: a FUSE file system, served by a
// thread of the test program, that passes every operation to a backing folder and logs
// each change (write, truncate, mode, create, link, unlink, rename) together with each
// fsync of a file (its data becomes durable) and of a directory (its names become
// durable). After the writers are gone the test unmounts it and replays the log: at
// every point of it, the state a power loss there could leave is the durable state plus
// any subset of the changes still pending, which the replay materialises as a plain
// folder for a few such subsets (none, only the pending names, only the pending data,
// only the change just made: a later change may reach the disk before an earlier one).
//
// A writer marks its acknowledged operations in the log with Mark(); the replay counts
// the marks before each point. The file system needs root and /dev/fuse; Unavailable()
// says why it cannot run. It mounts only inside a temporary folder it made, and is
// unmounted by its destructor, or by a watcher process of its own when the test program
// dies (killed by a time-out, say).
#ifndef CSLIB_TESTS_SUPPORT_FORGETFS_H
#define CSLIB_TESTS_SUPPORT_FORGETFS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cstest {

namespace forgetfs {

using Id = std::uint64_t;

struct Node {
  enum Type { kFile, kDir, kLink } type = kFile;
  unsigned mode = 0;
  std::string data;                   // a file's bytes, a link's target
  std::map<std::string, Id> entries;  // a directory's names
};

struct Event {
  enum Kind { kNew, kWrite, kTruncate, kMode, kName, kSyncData, kSyncNames, kMark };
  explicit Event(Kind k) : kind(k) {}
  Kind kind;
  Id id = 0;                      // the node written, created, synced; for kName the directory
  std::uint64_t offset = 0;       // kWrite: where; kTruncate: the new size; kMark: the mark
  std::string bytes;              // kWrite: what; kNew: a link's target
  Node::Type type = Node::kFile;  // kNew
  unsigned mode = 0;              // kNew, kMode
  // kName: `name` in directory `id` now names `target` (0: nothing). A rename also
  // removes `from_name` in `from_dir`; its two halves persist together, once either
  // directory is synced, as a journalling file system keeps them.
  std::string name;
  Id target = 0;
  Id from_dir = 0;
  std::string from_name;
};

}  // namespace forgetfs

class ForgetfulFs {
 public:
  // Empty when the file system can run here, else why not (for GTEST_SKIP).
  static std::string Unavailable();

  // Makes a temporary folder with the backing folder and the mount point in it, and
  // mounts. ok() tells whether that worked; error() why not.
  ForgetfulFs();
  ~ForgetfulFs();
  ForgetfulFs(const ForgetfulFs&) = delete;
  ForgetfulFs& operator=(const ForgetfulFs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& mount() const { return mount_; }
  // A scratch folder beside the mount (not on it) for the replay's states.
  const std::string& scratch() const { return scratch_; }

  // Called by a writer after its n-th acknowledged operation: logs mark n.
  static void Mark(const std::string& mount, int n);

  // To be called first thing in a child forked while the file system is mounted (a
  // writer): closes the child's copies of the FUSE device, the backing folder and the
  // watcher's pipe, so that a child left behind can never be the one keeping the file
  // system it waits on alive.
  void InChild() const;

  // Unmounts; nothing may use the mount any more. The log is then complete.
  void PowerOff();

  const std::vector<forgetfs::Event>& log() const;

  struct State;  // the served file system, shared with the serving thread

 private:
  std::string root_, backing_, mount_, scratch_, error_;
  std::unique_ptr<State> state_;
  std::thread server_;
  bool mounted_ = false;
  int watch_ = -1;    // the pipe end whose closing ends the watcher
  int watcher_ = -1;  // the watcher's process id
};

// Walks a ForgetfulFs's log point by point.
class PowerLossReplay {
 public:
  enum class Keep { kNothing, kNames, kData, kNewest };

  explicit PowerLossReplay(const std::vector<forgetfs::Event>& log);

  // Takes the next event of the log; false at its end.
  bool Next();
  std::size_t point() const { return at_; }
  int marks() const { return marks_; }
  // The content of `path` (relative to the mount, '/' separated) in the live state
  // now; false when it is no regular file.
  bool Live(const std::string& path, std::string* content) const;
  // Writes into `dir` (made here; it must not exist) the state a power loss now may
  // leave: the durable state plus the pending changes `keep` names, in log order.
  bool Materialize(Keep keep, const std::string& dir) const;
  // How many changes are pending now.
  std::size_t pending() const { return pending_.size(); }
  // Whether Materialize(keep) now differs from what other keeps show: kNothing always,
  // kNames and kData with a change pending, kNewest when the event just taken is a
  // change pending beside others.
  bool Offers(Keep keep) const;

 private:
  using Image = std::map<forgetfs::Id, forgetfs::Node>;
  static void Apply(const forgetfs::Event& e, Image* image);

  const std::vector<forgetfs::Event>& log_;
  std::size_t at_ = 0;
  int marks_ = 0;
  Image durable_, live_;
  std::vector<std::size_t> pending_;  // indices into the log
};

}  // namespace cstest

#endif  // CSLIB_TESTS_SUPPORT_FORGETFS_H
