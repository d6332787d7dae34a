// Cost of the store's string operations: a warm RetrieveStr (section-map look-ups
// included) in sections of 10, 1,000 and 10,000 entries, which should not grow with the
// file; a StoreStr of an existing key and of a new one (which also records the key in
// the section map), beside the durable floor of a write: the same file's bytes written
// to a temporary file, flushed with fdatasync and renamed over the file, the folder
// synced; beside the write as it was before it survived a power loss; and a StoreStr
// in a database of 500 KB and 5 MB beside its floor (read, one line changed, written,
// flushed, renamed), which the library's own work should barely raise.
#include <benchmark/benchmark.h>
#include <cslib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench/loop.h"
#include "bench/new_key_store.h"
#include "bench/scratch_windir.h"
#include "bench/warm_read.h"
#include "port/profile.h"

namespace {

void BM_RetrieveStr(benchmark::State& state) {
  WarmRetrieveStr(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_RetrieveStr)->Arg(10)->Arg(1000)->Arg(10000)->Apply(FixedLoop);

// A read from a store whose database does not exist yet: the first read records the
// key in the section map, every later one finds the database still missing.
void BM_RetrieveStrNoDatabase(benchmark::State& state) {
  ScratchWindir windir;
  CISErr result;
  CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
  char buffer[64];
  store.RetrieveStr("Key", buffer, sizeof buffer);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto _ : state) benchmark::DoNotOptimize(store.RetrieveStr("Key", buffer, sizeof buffer));
}
BENCHMARK(BM_RetrieveStrNoDatabase)->Apply(FixedLoop);

void BM_StoreStr(benchmark::State& state) {
  ScratchWindir windir;
  CISErr result;
  CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
  store.StoreStr("other", "entry");
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.StoreStr("Key", flip ? "value one" : "value two"));
    flip = !flip;
  }
}
BENCHMARK(BM_StoreStr)->Apply(FixedLoop);

// The same write as the library made it before it synced the folder after the rename:
// atomic and kept through a crash of the process, but not through a power loss. What
// BM_StoreStr costs beyond this is the price of surviving a power loss.
void BM_StoreStrNotDurable(benchmark::State& state) {
  ScratchWindir windir;
  cslib::port::SetProfileDurableForTesting(false);
  {
    CISErr result;
    CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
    store.StoreStr("other", "entry");
    bool flip = false;
    for (auto _ : state) {
      benchmark::DoNotOptimize(store.StoreStr("Key", flip ? "value one" : "value two"));
      flip = !flip;
    }
  }
  cslib::port::SetProfileDurableForTesting(true);
}
BENCHMARK(BM_StoreStrNotDurable)->Apply(FixedLoop);

// A key used for the first time: the database and the section map are both written.
void BM_StoreStrNewKey(benchmark::State& state) {
  StoreNewKeys(state);
}
BENCHMARK(BM_StoreStrNewKey)->Apply(FixedLoop);

// The least a durable replacement of the store's file costs: the bytes the StoreStr
// benchmark writes, to a temporary file beside it, fdatasync, rename over the file,
// fsync of the folder.
// The floor's write: bytes to temp, flushed, renamed over target, and the folder synced
// (the rename is on the disk only then, as with the library's write). Empty on success,
// else what failed.
const char* DurableReplace(const std::string& temp, const std::string& target,
                           const std::string& folder, const std::string& bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool done = fd >= 0 &&
                    ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!done || std::rename(temp.c_str(), target.c_str()) != 0) return "write failed";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return synced ? "" : "folder sync failed";
}

void BM_DurableFloor(benchmark::State& state) {
  ScratchWindir windir;
  {
    CISErr result;
    CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
    store.StoreStr("other", "entry");
    store.StoreStr("Key", "value one");
  }
  const std::string target = windir.path() + "/QZFMRC15.INI";
  const std::string temp = windir.path() + "/.QZFMRC15.INI.floor";
  std::ifstream in(target, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    state.SkipWithError("set-up write failed");
    return;
  }
  for (auto _ : state) {
    if (const char* failed = DurableReplace(temp, target, windir.path(), bytes); *failed) {
      state.SkipWithError(failed);
      return;
    }
  }
}
BENCHMARK(BM_DurableFloor)->Apply(FixedLoop);

// The whole file at path in one read, as the least a writer must do; false when it
// cannot be read.
bool ReadWhole(const std::string& path, std::string* out) {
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

// A database of `entries` keys (about 50 bytes each: 100,000 make 5 MB) written
// directly, with the key the writes change at its end.
std::string BigDatabase(const ScratchWindir& windir, long entries) {
  {
    CISErr result;
    CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
    store.StoreStr("Key", "value one");
  }
  const std::string path = windir.path() + "/QZFMRC15.INI";
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t key = content.find("Key=");
  if (key == std::string::npos) return std::string();
  std::string fill;
  for (long i = 0; i < entries; ++i)
    fill += "Fill" + std::to_string(i) + "=a value of some forty bytes, like most\n";
  content.insert(key, fill);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

// StoreStr of an existing key in a big database.
void BM_StoreStrBig(benchmark::State& state) {
  ScratchWindir windir;
  if (BigDatabase(windir, state.range(0)).empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  CISErr result;
  CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.StoreStr("Key", flip ? "value one" : "value two"));
    flip = !flip;
  }
}
BENCHMARK(BM_StoreStrBig)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Apply(FixedLoop);

// Its floor: the file read, the key's line changed, written to a temporary beside it,
// fdatasync, renamed over the file.
void BM_DurableFloorBig(benchmark::State& state) {
  ScratchWindir windir;
  const std::string target = BigDatabase(windir, state.range(0));
  if (target.empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string temp = windir.path() + "/.QZFMRC15.INI.floor";
  bool flip = false;
  for (auto _ : state) {
    std::string bytes;
    const std::size_t at = ReadWhole(target, &bytes) ? bytes.find("\nKey=") : std::string::npos;
    if (at == std::string::npos) {
      state.SkipWithError("key lost");
      return;
    }
    const std::size_t end = bytes.find('\n', at + 1);
    bytes.replace(at + 5, end - at - 5, flip ? "value one" : "value two");
    flip = !flip;
    if (const char* failed = DurableReplace(temp, target, windir.path(), bytes); *failed) {
      state.SkipWithError(failed);
      return;
    }
  }
}
BENCHMARK(BM_DurableFloorBig)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Apply(FixedLoop);

}  // namespace

BENCHMARK_MAIN();
