#!/usr/bin/env bash
# Counts the system calls one operation makes, under strace -f -c: each benchmark below
# is run twice with a fixed loop length (CSLIB_BENCH_LOOP, see bench/loop.h), and the
# difference of the two counts over the difference of the lengths cancels start-up and
# set-up. Prints calls per operation and the calls that make them up. Counts do not
# depend on the machine's speed or load. Usage: bench/syscalls.sh [build] [filter]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
only=${2:-}
[[ -d "$build/bench" ]] || { echo "no benchmarks in $build (build it first)" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is not installed (scripts/setup.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# operation | program | benchmark | short loop | long loop
operations=(
  "warm RetrieveStr, 10 entries|store_bench|BM_RetrieveStr/10|100|300"
  "warm RetrieveStr, 1,000 entries|store_bench|BM_RetrieveStr/1000|100|300"
  "warm RetrieveStr, 10,000 entries|store_bench|BM_RetrieveStr/10000|100|300"
  "warm CISGetPrivateProfileString|profile_bench|BM_ProfileString|100|300"
  "warm CISGetPrivateProfileInt|profile_bench|BM_ProfileInt|100|300"
  "warm RetrieveOrStoreDWord|typed_bench|BM_RetrieveOrStoreDWord|100|300"
  "CSSprintf \"SHRMEM_%s\", literal|text_bench|BM_SprintfName|100|300"
  "snprintf \"SHRMEM_%s\"|text_bench|BM_SnprintfName|100|300"
  "StoreStr, existing key|store_bench|BM_StoreStr|20|60"
  "StoreStr, new key|store_bench|BM_StoreStrNewKey|20|60"
  "durable floor (write, fdatasync, rename)|store_bench|BM_DurableFloor|20|60"
  "MoveSection, 200 entries|typed_bench|BM_MoveSection|1|3"
  "warm CISReg string Retrieve|registry_bench|BM_CISRegRetrieveString|100|300"
  "registry read, no database yet|registry_bench|BM_PortQueryNoDatabase|100|300"
  "CISGetPrivateProfileString, no file yet|profile_bench|BM_ProfileStringNoFile|100|300"
  "RetrieveStr, no database yet|store_bench|BM_RetrieveStrNoDatabase|100|300"
)

# count <program> <benchmark> <loop> <out>: strace's summary, one "calls name" a line.
count() {
  CSLIB_BENCH_LOOP=$3 strace -f -c -o "$4.raw" "$build/bench/$1" \
    --benchmark_filter="^$2(/iterations:[0-9]+)?\$" >/dev/null 2>&1 || true
  # Rows: % time, seconds, usecs/call, calls, [errors,] name.
  awk '/^ *[0-9]/ && $NF != "total" { print $4, $NF }' "$4.raw" >"$4"
}

printf '%-42s %10s  %s\n' "operation" "calls/op" "made of (calls/op)"
for entry in "${operations[@]}"; do
  IFS='|' read -r label program bench short long <<<"$entry"
  [[ -z "$only" || "$label $bench" == *"$only"* ]] || continue
  if [[ ! -x "$build/bench/$program" ]]; then
    printf '%-42s %10s\n' "$label" "(no $program)"
    continue
  fi
  count "$program" "$bench" "$short" "$work/a"
  count "$program" "$bench" "$long" "$work/b"
  awk -v label="$label" -v n="$((long - short))" '
    FNR == NR { a[$2] = $1; next }
    { b[$2] = $1 }
    END {
      total = 0; parts = ""
      for (k in b) {
        d = (b[k] - a[k]) / n
        if (d < 0.05 && d > -0.05) continue
        total += d; parts = parts sprintf(" %s %g,", k, int(d * 100 + 0.5) / 100)
      }
      for (k in a) if (!(k in b)) { d = -a[k] / n; total += d; parts = parts sprintf(" %s %g,", k, int(d * 100 + 0.5) / 100) }
      sub(/,$/, "", parts)
      printf "%-42s %10.2f %s\n", label, total, parts
    }' "$work/a" "$work/b"
done
