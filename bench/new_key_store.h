// The store's write of a key used for the first time, as every benchmark compared with
// it runs it: the database and the section map are both written. Each iteration adds a
// key, so the files grow by a line per iteration.
#ifndef CSLIB_BENCH_NEW_KEY_STORE_H
#define CSLIB_BENCH_NEW_KEY_STORE_H

#include <benchmark/benchmark.h>
#include <cslib.h>

#include <string>

#include "bench/scratch_windir.h"

inline void StoreNewKeys(benchmark::State& state) {
  ScratchWindir windir;
  CISErr result;
  CrossInstanceStore store(result, "Bench", CISTypeMachine, "");
  store.StoreStr("other", "entry");
  long next = 0;
  std::string key;
  for (auto _ : state) {
    key = "New" + std::to_string(next++);
    benchmark::DoNotOptimize(store.StoreStr(key.c_str(), "value one"));
  }
}

#endif  // CSLIB_BENCH_NEW_KEY_STORE_H
