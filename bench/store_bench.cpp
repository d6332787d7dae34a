// Cost of the store's string operations: a warm RetrieveStr (section-map look-ups
// included) in sections of 10, 1,000 and 10,000 entries, which should not grow with the
// file; a StoreStr of an existing key and of a new one (which also records the key in
// the section map), beside the durable floor of a write: the same file's bytes written
// to a temporary file, flushed with fdatasync and renamed over the file, the folder
// synced; and beside the write as it was before it survived a power loss.
#include <benchmark/benchmark.h>
#include <cslib.h>
#include <fcntl.h>
#include <stdlib.h>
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
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool done = fd >= 0 &&
                      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                      ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!done || std::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("write failed");
      return;
    }
    // The rename is on the disk once the folder is synced.
    const int dir = ::open(windir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!synced) {
      state.SkipWithError("folder sync failed");
      return;
    }
  }
}
BENCHMARK(BM_DurableFloor)->Apply(FixedLoop);

}  // namespace

BENCHMARK_MAIN();
