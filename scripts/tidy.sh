#!/usr/bin/env bash
# Runs clang-tidy (configuration: .clang-tidy) over the library and csctl, from a
# compilation database in build/tidy; any finding fails. Usage: scripts/tidy.sh [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/tidy -DCMAKE_BUILD_TYPE=Debug -DCSLIB_BUILD_TESTS=OFF \
  -DCSLIB_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  files=('/(frame|text|csxtor|printer|registry|csobject|platform|port|tools)/.*\.cpp$')
fi
log=build/tidy/findings.txt
if ! run-clang-tidy -p build/tidy -quiet -j "$(nproc)" "${files[@]}" >"$log" 2>&1; then
  grep -E '(warning|error):' "$log" | sort -u >&2 || cat "$log" >&2
  echo "tidy: findings above (whole output in $log)" >&2
  exit 1
fi
echo "tidy: no findings"
