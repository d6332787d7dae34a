#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) in build/fuzz, replays each
# target's checked-in corpus, then runs each one fresh for SECONDS (default 20; 0 only
# replays). Usage: scripts/fuzz.sh [SECONDS] [TARGET...]; targets default to all.
# New inputs go to build/fuzz/corpus/<target>; a finding is kept as
# build/fuzz/findings/<target>-crash-* and makes the script fail. CSLIB_FUZZ_SEED fixes
# the fresh runs' seed (the test command uses 1, so a run there repeats a prefix of
# what a longer run with that seed already explored); unset, each run draws its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
seconds=${1:-20}
[[ $# -gt 0 ]] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCSLIB_FUZZ=ON \
  -DCSLIB_BUILD_TESTS=OFF -DCSLIB_BUILD_BENCH=OFF -DCSLIB_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p build/fuzz/findings
failed=0
for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz/$t
  seeds=fuzz/corpus/$t
  work=build/fuzz/corpus/$t
  mkdir -p "$work"
  log=build/fuzz/$t.log
  # Every checked-in input first: a mended fault must stay mended.
  if ! "$bin" -runs=0 "$seeds" >"$log" 2>&1; then
    echo "fuzz: $t fails on its corpus (see $log)" >&2
    failed=1
    continue
  fi
  if [[ "$seconds" -gt 0 ]]; then
    if ! "$bin" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 -seed="${CSLIB_FUZZ_SEED:-0}" \
        -artifact_prefix="build/fuzz/findings/$t-" "$work" "$seeds" >"$log" 2>&1; then
      echo "fuzz: $t found a fault (see $log and build/fuzz/findings/)" >&2
      failed=1
    fi
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: $t: ${runs:-$(find "$seeds" -type f | wc -l)} executions," \
       "corpus $(find "$work" "$seeds" -type f | wc -l) inputs, $seconds s"
done
exit $failed
