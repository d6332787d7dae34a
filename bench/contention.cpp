// Writers in several processes at once: N processes each store W values through the
// store, all of one key or each a new key, beside the least the same work costs under
// one plain blocking flock (the file read, one line changed, written to a temporary,
// fdatasync, renamed; for a new key the database and the section map both replaced).
// Prints for each case the throughput, the slowest write and the failed writes of the
// store beside the floor's, all from this one run. Not a Google Benchmark program: the
// writers are processes. Usage: contention [writes per process] [process counts...]
#include <cslib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/scratch_windir.h"

namespace {

std::int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What one writer process reports.
struct Tally {
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t slowest_ns = 0;
};

struct Result {
  double per_second = 0;
  double slowest_ms = 0;
  std::int64_t failed = 0;
};

bool ReadAll(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (ok) {
    out->resize(static_cast<std::size_t>(st.st_size));
    ok = ::read(fd, out->data(), out->size()) == static_cast<ssize_t>(out->size());
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// The floor's replacement of one file: its new bytes written to a temporary beside
// it, flushed, renamed over it.
bool Replace(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".floor";
  // A new file each time, as the store makes one: truncating the last one costs more.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool done = fd >= 0 &&
                    ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return done && std::rename(temp.c_str(), path.c_str()) == 0;
}

// Sets `line`'s value in content: the line "key=..." replaced, or added at the end.
void SetLine(std::string* content, const std::string& key, const std::string& value) {
  const std::string start = "\n" + key + "=";
  const std::size_t at = content->find(start);
  if (at == std::string::npos) {
    *content += key + "=" + value + "\n";
    return;
  }
  const std::size_t from = at + start.size();
  const std::size_t end = content->find('\n', from);
  content->replace(from, (end == std::string::npos ? content->size() : end) - from, value);
}

class Floor {
 public:
  explicit Floor(const std::string& dir)
      : database_(dir + "/QZFMRC15.INI"), map_(dir + "/QZFCSS15.INI") {
    lock_ = ::open((dir + "/.floor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~Floor() {
    if (lock_ >= 0) ::close(lock_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // One key's value, or a new key recorded in the map too, under one blocking flock.
  bool Store(const std::string& key, const std::string& value, bool new_key) {
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return false;
    std::string content;
    bool ok = ReadAll(database_, &content);
    if (ok) SetLine(&content, key, value);
    ok = ok && Replace(database_, content);
    if (ok && new_key) {
      ok = ReadAll(map_, &content);
      if (ok) SetLine(&content, key, database_);
      ok = ok && Replace(map_, content);
    }
    ::flock(lock_, LOCK_UN);
    return ok;
  }

 private:
  std::string database_, map_;
  int lock_ = -1;
};

// Runs `processes` writers of `writes` values each, all let go at once; the store's
// files in a fresh Windows directory, set up by one store call.
Result Run(int processes, int writes, bool same_key, bool floor) {
  ScratchWindir windir;
  {
    CISErr result;
    CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
    store.StoreStr("other", "entry");
    store.StoreStr("Key", "start");
  }
  int go[2], back[2];
  if (::pipe(go) != 0 || ::pipe(back) != 0) std::abort();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      Tally tally;
      Floor floor_store(windir.path());
      CISErr result;
      CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
      for (int i = 0; i < writes; ++i) {
        const std::string key =
            same_key ? "Key" : "P" + std::to_string(p) + "K" + std::to_string(i);
        const std::string value = "value " + std::to_string(p) + "." + std::to_string(i);
        const std::int64_t start = NowNs();
        const bool ok = floor ? floor_store.Store(key, value, !same_key)
                              : store.StoreStr(key.c_str(), value.c_str()) == CISOk;
        tally.slowest_ns = std::max(tally.slowest_ns, NowNs() - start);
        ++(ok ? tally.done : tally.failed);
      }
      const bool sent = ::write(back[1], &tally, sizeof tally) == sizeof tally;
      ::_exit(sent ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(back[1]);
  const std::int64_t start = NowNs();
  ::close(go[1]);  // every child's read ends: all start together
  Tally all;
  for (int p = 0; p < processes; ++p) {
    Tally one;
    if (::read(back[0], &one, sizeof one) != sizeof one) {
      all.failed += writes;
      continue;
    }
    all.done += one.done;
    all.failed += one.failed;
    all.slowest_ns = std::max(all.slowest_ns, one.slowest_ns);
  }
  const std::int64_t elapsed = NowNs() - start;
  ::close(back[0]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  Result r;
  r.per_second = static_cast<double>(all.done) * 1e9 / static_cast<double>(elapsed);
  r.slowest_ms = static_cast<double>(all.slowest_ns) / 1e6;
  r.failed = all.failed;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 300;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {2, 4, 8};
  std::printf("%d writes per process; floor: the same files replaced under one blocking flock\n",
              writes);
  std::printf("%-10s %3s %11s %11s %6s %11s %11s %6s %7s\n", "keys", "N", "store/s", "floor/s",
              "ratio", "slowest ms", "floor ms", "ratio", "failed");
  for (const bool same_key : {true, false}) {
    for (const int n : counts) {
      // Store and floor by turns, twice, the round of better throughput shown for
      // each (the machine is shared); failed writes of both rounds counted.
      Result store, floor;
      std::int64_t failed = 0;
      for (int round = 0; round < 2; ++round) {
        const Result s = Run(n, writes, same_key, false);
        const Result f = Run(n, writes, same_key, true);
        if (round == 0 || s.per_second > store.per_second) store = s;
        if (round == 0 || f.per_second > floor.per_second) floor = f;
        failed += s.failed;
      }
      std::printf("%-10s %3d %11.0f %11.0f %6.2f %11.1f %11.1f %6.2f %7lld\n",
                  same_key ? "same" : "distinct", n, store.per_second, floor.per_second,
                  store.per_second / floor.per_second, store.slowest_ms, floor.slowest_ms,
                  store.slowest_ms / floor.slowest_ms, static_cast<long long>(failed));
    }
  }
  return 0;
}
