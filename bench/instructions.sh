#!/usr/bin/env bash
# Counts the instructions one operation executes, under valgrind's callgrind: each
# benchmark below is run twice with a fixed loop length (CSLIB_BENCH_LOOP, see
# bench/loop.h), and the difference of the two totals over the difference of the
# lengths cancels start-up and set-up. Unlike times, these counts repeat from run to
# run on a loaded machine. Usage: bench/instructions.sh [build] [filter]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
only=${2:-}
[[ -d "$build/bench" ]] || { echo "no benchmarks in $build (build it first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# operation | program | benchmark
operations=(
  "warm RetrieveStr, 10 entries|store_bench|BM_RetrieveStr/10"
  "warm RetrieveStr, 1,000 entries|store_bench|BM_RetrieveStr/1000"
  "warm RetrieveStr, 10,000 entries|store_bench|BM_RetrieveStr/10000"
  "warm RetrieveStr beside the profile calls|profile_bench|BM_ProfileAnchorRetrieveStr"
  "warm CISGetPrivateProfileString|profile_bench|BM_ProfileString"
  "warm CISGetPrivateProfileInt|profile_bench|BM_ProfileInt"
  "warm RetrieveOrStoreDWord|typed_bench|BM_RetrieveOrStoreDWord"
  "warm RetrieveStr beside the registry read|registry_bench|BM_RegAnchorRetrieveStr"
  "warm CISReg string Retrieve|registry_bench|BM_CISRegRetrieveString"
)
short=200
long=1200

# instructions <program> <benchmark> <loop>: the run's total instruction count.
instructions() {
  CSLIB_BENCH_LOOP=$3 valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    "$build/bench/$1" --benchmark_filter="^$2(/iterations:[0-9]+)?\$" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF }'
}

printf '%-42s %14s\n' "operation" "instructions/op"
for entry in "${operations[@]}"; do
  IFS='|' read -r label program bench <<<"$entry"
  [[ -z "$only" || "$label $bench" == *"$only"* ]] || continue
  if [[ ! -x "$build/bench/$program" ]]; then
    printf '%-42s %14s\n' "$label" "(no $program)"
    continue
  fi
  a=$(instructions "$program" "$bench" "$short")
  b=$(instructions "$program" "$bench" "$long")
  if [[ -z "$a" || -z "$b" ]]; then
    printf '%-42s %14s\n' "$label" "(failed)"
    continue
  fi
  printf '%-42s %14d\n' "$label" "$(((b - a) / (long - short)))"
done
