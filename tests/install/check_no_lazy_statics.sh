#!/bin/sh
# No object in the library is built on first use (a function's static with a constructor
# or an initialiser that runs). The compiler guards each such build with a flag that the
# building thread holds; a fork in another thread meanwhile leaves the flag held in the
# child for ever, and the child's first call waits on it. What the library sets up once
# is set up when it is loaded, or made without a guard (atomics, constant initialisers).
set -eu
lib=$1
if nm -D --undefined-only "$lib" | grep -q '__cxa_guard_acquire'; then
  echo "$lib builds objects on first use:"
  nm -C "$lib" | grep 'guard variable for' || true
  exit 1
fi
echo "$lib builds nothing on first use"
