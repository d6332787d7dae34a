// The store's warm read, as every benchmark that is compared with it runs it: RetrieveStr
// of the middle key of a section of `entries` entries in a fresh Windows directory, after
// one read has recorded the key and both files have aged past the timestamp tick.
#ifndef CSLIB_BENCH_WARM_READ_H
#define CSLIB_BENCH_WARM_READ_H

#include <benchmark/benchmark.h>
#include <cslib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/scratch_windir.h"

inline void WarmRetrieveStr(benchmark::State& state, int entries) {
  ScratchWindir windir;
  {
    std::ofstream db(windir.path() + "/QZFMRC15.INI", std::ios::binary);
    db << "[Other]\nx=1\n[Bench]\n";
    for (int i = 0; i < entries; ++i) db << "Key" << i << "=Value number " << i << "\n";
    db << "[Last]\ny=2\n";
  }
  CISErr result;
  CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
  const std::string key = "key" + std::to_string(entries / 2);
  char buffer[64];
  if (store.RetrieveStr(key.c_str(), buffer, sizeof buffer) != CISOk) {
    state.SkipWithError("set-up read failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.RetrieveStr(key.c_str(), buffer, sizeof buffer));
  }
}

#endif  // CSLIB_BENCH_WARM_READ_H
