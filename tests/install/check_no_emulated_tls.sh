#!/bin/sh
# No thread-local variable in the library's own objects where the compiler emulates
# them (mingw-w64): the emulation makes each thread's copy with malloc on its first use
# and aborts the process when that fails, where the library owes its caller a result
# code. Per-thread state lives in port/threadslot.h's slots instead.
# Usage: check_no_emulated_tls.sh NM ARCHIVE
set -eu
nm=$1
archive=$2
found=$("$nm" -A "$archive" | grep ' [A-Za-z] _*__emutls_v\.' || true)
if [ -n "$found" ]; then
  echo "$archive has thread-local variables the compiler emulates:"
  echo "$found"
  exit 1
fi
echo "$archive has no emulated thread-local variable"
