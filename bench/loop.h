// A fixed loop length for the benchmarks that bench/syscalls.sh counts: with
// CSLIB_BENCH_LOOP=N in the environment each such benchmark runs exactly N iterations
// once, so two runs of different lengths differ only by the operations looped.
#ifndef CSLIB_BENCH_LOOP_H
#define CSLIB_BENCH_LOOP_H

#include <benchmark/benchmark.h>

#include <cstdlib>

inline void FixedLoop(benchmark::internal::Benchmark* b) {
  const char* n = std::getenv("CSLIB_BENCH_LOOP");
  if (n && std::atol(n) > 0) b->Iterations(std::atol(n));
}

#endif  // CSLIB_BENCH_LOOP_H
