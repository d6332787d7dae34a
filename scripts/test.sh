#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build (which also builds the
# benchmarks and the API reference), and a build under AddressSanitizer and
# UndefinedBehaviorSanitizer; then a build with clang (compiled only), clang-tidy over
# the library and csctl, each fuzz target over its corpus and fresh for 20 seconds, and
# the 32-bit and 64-bit Windows DLLs with their tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

run() {  # run <build dir> <cmake options...>
  local dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

run build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The API reference fails on any warning, so a public name without its contract
# comment fails the test command too.
echo "== build/release docs"
cmake --build build/release --target docs
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run build/asan -DCMAKE_BUILD_TYPE=Debug -DCSLIB_SANITIZE=ON -DCSLIB_BUILD_BENCH=OFF
# clang warns where g++ does not (and the reverse): everything is compiled once with it
# too, so a warning from either compiler fails the test command.
echo "== build/clang"
CC=clang CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/clang -j"$jobs"
scripts/tidy.sh
# Every target replays its corpus, then runs fresh for 20 s with a fixed seed: five
# targets keep the whole fuzz step within about two minutes.
CSLIB_FUZZ_SEED=1 scripts/fuzz.sh 20
scripts/test-windows.sh
echo "all tests passed in the Linux and Windows builds; no clang-tidy finding; the fuzz targets ran clean"
