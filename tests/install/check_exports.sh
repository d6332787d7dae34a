#!/bin/sh
# Every symbol libcslib.so exports belongs to its interface: a plain-named function,
# or a member, virtual table or type information of an exported class. With a second
# argument, the exported names (and the sizes of exported data: virtual tables, type
# information) must be exactly the ones that file lists: callers built against an
# earlier release keep linking. Weak functions are left out of that comparison: they
# are inline ones that only a build without optimisation emits, and each caller has
# its own copy.
set -eu
lib=$1
expected=${2:-}
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
[ -n "$syms" ] || { echo "no exported symbols"; exit 1; }
demangled=$(printf '%s\n' "$syms" | c++filt)
bad=$(printf '%s\n' "$demangled" | grep -v -E \
  '^(CS|CIS)[A-Za-z0-9_]*$|^(SwitchPort|FindDEZUEnum|SetDEZUEnum)$|^(typeinfo for |typeinfo name for |vtable for )?(CS|CIS|CrossInstanceStore|Per|RegKey)[A-Za-z0-9_]*(::|$)|^(_init|_fini|_edata|_end|__bss_start)$' \
  || true)
if [ -n "$bad" ]; then
  echo "symbols outside the interface are exported:"; printf '%s\n' "$bad"; exit 1
fi
for must in CSIsValidReadPtr CSGetOSVersion CSStrlen CSiStrlen CSwStrlen CSChar2iChar \
            CSSprintf CSiSprintf CSwSprintf \
            CISGetProfileString CISGetPrivateProfileString CISGetProfileInt \
            CISGetPrivateProfileInt CISWriteProfileString CISWritePrivateProfileString \
            CISWriteProfileInt CISWritePrivateProfileInt \
            CSCreateProcess CSLoadLibrary CSLoadString CSGetPrinterDriverDirectory \
            CSGetAllFriendlyNames CSGetAllFriendlyNamesAndPorts SwitchPort FindDEZUEnum \
            SetDEZUEnum; do
  printf '%s\n' "$syms" | grep -qx "$must" || { echo "missing export: $must"; exit 1; }
done
for must in 'vtable for PerCIS' 'vtable for PerUserFriendlyName' 'PerCIS::IsPerCIS() const'; do
  printf '%s\n' "$demangled" | grep -qxF "$must" || { echo "missing export: $must"; exit 1; }
done
if [ -n "$expected" ]; then
  actual=$(nm -D --defined-only -S "$lib" | awk '
    function dec(h,  i, n) {
      n = 0
      for (i = 1; i <= length(h); i++) n = n * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return n
    }
    $(NF - 1) == "W" { next }
    NF == 4 && $3 != "T" { sub(/@.*/, "", $4); print $4, dec($2); next }
    { sub(/@.*/, "", $NF); print $NF }' |
    grep -v -E '^(_init|_fini|_edata|_end|__bss_start)( |$)' | LC_ALL=C sort)
  if ! printf '%s\n' "$actual" | diff -u "$expected" - ; then
    echo "exported names or data sizes differ from $expected ('-' lost, '+' new)"; exit 1
  fi
fi
echo "exports ok: $(printf '%s\n' "$syms" | wc -l) symbols"
