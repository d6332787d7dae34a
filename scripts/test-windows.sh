#!/usr/bin/env bash
# Builds the library for 32-bit and 64-bit Windows with mingw-w64 (build/win32,
# build/win64) and runs their tests under Wine, each build in a Wine prefix of its own
# inside its build tree (never the user's ~/.wine), made afresh for the run and removed
# after it; builds each DLL as a Release build too (build/win32-release,
# build/win64-release); and, with both targets, checks that their programs share one
# registry. Installs mingw-w64 and Wine with apt-get when they are missing.
# Usage: scripts/test-windows.sh [win32|win64]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# wine32 is an i386 package: the 32-bit Windows programs run on it.
packages=(mingw-w64 wine wine64 wine32:i386 cmake make)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "test-windows: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "test-windows: these packages are missing and installing them needs root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(win32 win64)

# Wine's background processes hold on to the first Wine command's output, and a
# wineserver left running would keep CI waiting: each prefix's server is started
# persistent before anything else and always killed at the end.
prefixes=()
cleanup() {
  for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
  done
}
trap cleanup EXIT

for target in "${targets[@]}"; do
  case $target in
    win32) triple=i686-w64-mingw32 arch=win32 ;;
    win64) triple=x86_64-w64-mingw32 arch=win64 ;;
    *) echo "test-windows: unknown target $target (win32 or win64)" >&2; exit 2 ;;
  esac
  dir=build/$target
  prefix=$PWD/$dir/wineprefix
  echo "== $dir"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCSLIB_BUILD_BENCH=ON -DCSLIB_BUILD_TOOLS=ON \
    "-DCMAKE_CROSSCOMPILING_EMULATOR=env;WINEPREFIX=$prefix;WINEARCH=$arch;WINEDEBUG=-all;wine" \
    >/dev/null
  cmake --build "$dir" -j"$jobs"

  rm -rf "$prefix"
  mkdir -p "$prefix"
  prefixes+=("$prefix")
  export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all
  wineserver -p
  # Makes the prefix, and lets Wine's own start-up processes settle before the tests.
  wine cmd /c exit 0 >"$dir/wine-warmup.log" 2>&1
  # Wine's own loader now and then dies of a segmentation fault as it starts a program
  # (about one start in some hundreds here, before any of the program runs): a test that
  # fails is run again, at most twice; one that fails each time fails the run.
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:3)
  wineserver -k || true
  unset WINEPREFIX WINEARCH WINEDEBUG

  # The DLL as a Release build makes it (-O3 finds what -O2 does not; warnings are
  # errors): built, not run again, to keep the run short.
  echo "== $dir-release (the DLL alone)"
  cmake -S . -B "$dir-release" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCSLIB_BUILD_TESTS=OFF -DCSLIB_BUILD_BENCH=OFF \
    -DCSLIB_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$dir-release" -j"$jobs" --target cslib
done
# A 32-bit and a 64-bit program of one machine share the machine's settings: each reads
# what the other stored, in the 64-bit prefix (what a 64-bit Windows is), through the
# csctl of each build.
if [[ " ${targets[*]} " == *" win32 "* && " ${targets[*]} " == *" win64 "* ]]; then
  echo "== one registry for win32 and win64"
  export WINEPREFIX=$PWD/build/win64/wineprefix WINEARCH=win64 WINEDEBUG=-all
  wineserver -p
  wine cmd /c exit 0 >build/win64/wine-warmup.log 2>&1
  key='HKLM\Software\cslib-tests\bitness'
  csctl() { wine "build/$1/csctl.exe" "${@:2}" 2>&1 | tr -d '\r'; }
  csctl win32 reg set "$key" from32 "stored by win32" >/dev/null
  csctl win64 reg set "$key" from64 "stored by win64" >/dev/null
  seen64=$(csctl win64 reg get "$key" from32 || true)
  seen32=$(csctl win32 reg get "$key" from64 || true)
  wineserver -k || true
  unset WINEPREFIX WINEARCH WINEDEBUG
  if [[ "$seen64" != *"stored by win32"* || "$seen32" != *"stored by win64"* ]]; then
    echo "test-windows: the two builds do not share the registry" >&2
    echo "  win64 reads win32's value as: $seen64" >&2
    echo "  win32 reads win64's value as: $seen32" >&2
    exit 1
  fi
fi
echo "all Windows tests passed under Wine (${targets[*]})"
