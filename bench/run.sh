#!/usr/bin/env bash
# Runs every benchmark program of a build (default build/release) with repetitions and
# prints the medians, then one table of the operations listed in bench/ratios.txt: each
# operation's time, its anchor's time and the ratio, all from this one run (the machine
# is shared, so only figures measured side by side are compared). A second argument
# runs only the programs whose name holds it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
[[ -d "$build/bench" ]] || { echo "no benchmarks in $build (build it first)" >&2; exit 1; }

medians=$(mktemp)
trap 'rm -f "$medians"' EXIT
only=${2:-}
for program in "$build"/bench/*_bench; do
  [[ -x "$program" ]] || continue
  [[ -z "$only" || "$(basename "$program")" == *"$only"* ]] || continue
  "$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
             --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /_median"?$/ { name = $1; gsub(/"/, "", name); sub(/_median$/, "", name);
                                 printf "%s %s %s\n", name, $3, $5 }' >>"$medians"
done

echo "== medians (real time)"
awk '{ printf "%-60s %12.1f %s\n", $1, $2, $3 }' "$medians"

echo "== against anchors (one run)"
printf '%-58s %12s %12s %8s   %s\n' "operation" "time" "anchor" "ratio" "target"
grep -v -E '^\s*(#|$)' bench/ratios.txt | while IFS='|' read -r label num den target; do
  awk -v label="$(echo $label)" -v num="$(echo $num)" -v den="$(echo $den)" -v target="$(echo $target)" '
    function ns(t, u) { return u == "us" ? t * 1e3 : u == "ms" ? t * 1e6 : u == "s" ? t * 1e9 : t }
    function show(t) {
      if (t >= 1e6) return sprintf("%.2f ms", t / 1e6)
      if (t >= 1e3) return sprintf("%.2f us", t / 1e3)
      return sprintf("%.1f ns", t) }
    $1 == num { a = ns($2, $3) } $1 == den { b = ns($2, $3) }
    END { if (a == "" || b == "" || b == 0)
            printf "%-58s %12s %12s %8s   %s\n", label, (a == "" ? "-" : show(a)), (b == "" ? "-" : show(b)), "-", target
          else printf "%-58s %12s %12s %8.2f   %s\n", label, show(a), show(b), a / b, target }' "$medians"
done
