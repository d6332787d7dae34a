#!/usr/bin/env bash
# Measures the line and branch coverage of the library and csctl by every test and by
# the fuzz corpora (replayed by the test builds' fuzz drivers), with gcc's --coverage
# and gcovr. Writes build/coverage/html/index.html (a page per file, lines and branches
# marked) and prints the coverage per folder. Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh gcovr
dir=build/coverage
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCSLIB_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$dir" -j"$(nproc)"
find "$dir" -name '*.gcda' -delete
status=0
(cd "$dir" && ctest -j"$(nproc)" --timeout 300 --output-on-failure) || status=$?

mkdir -p "$dir/html"
# Only the library's folders and the tool: tests, benchmarks and fuzz drivers are the
# measuring, not the measured. Branches of exception paths the compiler adds are left out.
gcovr --root . --object-directory "$dir" --exclude-directories '.*/CMakeFiles/[0-9.]+' \
  --filter '(frame|text|csxtor|printer|registry|csobject|platform|port|tools)/' \
  --exclude-throw-branches --exclude-unreachable-branches \
  --html-details "$dir/html/index.html" --json-summary "$dir/summary.json" \
  --print-summary
python3 - "$dir/summary.json" <<'PY'
import json, sys
folders = {}
for f in json.load(open(sys.argv[1]))["files"]:
    parts = f["filename"].split("/")
    key = "/".join(parts[:2]) if parts[0] in ("port", "csxtor", "csobject", "tools") and len(parts) > 2 else parts[0]
    t = folders.setdefault(key, [0, 0, 0, 0])
    t[0] += f["line_covered"]; t[1] += f["line_total"]
    t[2] += f["branch_covered"]; t[3] += f["branch_total"]
print(f"{'folder':<16}{'lines':>18}{'branches':>20}")
for key in sorted(folders):
    lc, lt, bc, bt = folders[key]
    pct = lambda a, b: f"{100.0 * a / b:5.1f}%" if b else "   - "
    print(f"{key:<16}{lc:>7}/{lt:<6}{pct(lc, lt)}{bc:>8}/{bt:<6}{pct(bc, bt)}")
PY
echo "coverage: open $dir/html/index.html"
exit $status
