#!/bin/sh
# How-to: csctl in a script. Decide by the exit status (0 done, 1 failed, 2 command line
# refused, 3 done but something shown was cut); with --json every outcome, a failure
# included, is one JSON document on standard output. Usage: csctl_script.sh [CSCTL]
set -u
CSCTL=${1:-csctl}

# A scratch Windows directory, so the script never touches your own settings.
CSLIB_WINDIR=$(mktemp -d) || exit 1
export CSLIB_WINDIR
trap 'rm -rf "$CSLIB_WINDIR"' EXIT

fail() { echo "csctl_script: $*" >&2; exit 1; }

# Store a number as the store keeps numbers (hex bytes) and read it back.
out=$("$CSCTL" --json store set Common Resolution --dword 600) || fail "store set failed"
echo "$out" | grep -q '"stored": "58020000"' || fail "unexpected store set output: $out"
value=$("$CSCTL" store get Common Resolution --dword) || fail "store get failed"
[ "$value" = "600 (0x258)" ] || fail "read back: $value"

# A missing key fails with status 1; the document names the library's code.
out=$("$CSCTL" --json store get Common Missing 2>/dev/null)
status=$?
[ "$status" -eq 1 ] || fail "a missing key gave status $status"
echo "$out" | grep -q '"code": -702' || fail "no code in: $out"
echo "$out" | grep -q '"name": "CISErrNotFound"' || fail "no name in: $out"

# Decimal text over a typed value is stored, with a warning on standard error.
warning=$("$CSCTL" store set Common Resolution 600 2>&1 >/dev/null) || fail "store set failed"
case $warning in
  *"warning"*) ;;
  *) fail "no warning for decimal text over hex bytes" ;;
esac

# map check: 0 when every record matches, 1 when a key is recorded for another database.
"$CSCTL" map check >/dev/null || fail "a fresh map reported a mismatch"
printf '[DefMap;Old]\nKey=/elsewhere/QZFMRC15.INI\n' >>"$CSLIB_WINDIR/QZFCSS15.INI"
"$CSCTL" --json map check >/dev/null 2>&1
status=$?
[ "$status" -eq 1 ] || fail "a stale record gave status $status"

# A command line csctl cannot use is status 2.
"$CSCTL" store get Common Resolution --dword --word >/dev/null 2>&1
status=$?
[ "$status" -eq 2 ] || fail "a bad command line gave status $status"

echo "csctl_script: ok"
