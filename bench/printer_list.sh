#!/usr/bin/env bash
# `csctl printer list` against `lpstat -p -v` on one private CUPS scheduler with many
# queues (default 500; every other one with a PPD naming a driver), side by side in one
# run: each round times both, and the ratio is the median of the rounds' ratios. The
# connections each opens to the scheduler are counted with strace. The scheduler is
# started here, in a temporary directory, listening on a Unix socket there only; the
# machine's own scheduler and queues are never touched. Not part of the test run.
# Usage: bench/printer_list.sh [build] [queues] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
queues=${2:-500}
rounds=${3:-5}
csctl=$build/tools/csctl
[[ -x "$csctl" ]] || { echo "no csctl in $build (build it first)" >&2; exit 1; }
for tool in /usr/sbin/cupsd /usr/sbin/lpadmin /usr/bin/lpstat strace; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
cupsd_pid=
cleanup() {
  if [[ -n "$cupsd_pid" ]]; then
    kill "$cupsd_pid" 2>/dev/null || true
    wait "$cupsd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work"/{conf/ppd,spool/tmp,state,cache,log,bin/backend,bin/filter,bin/daemon,ppds}
for scheme in usb socket ipp lpd; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/backend/$scheme"
  chmod 755 "$work/bin/backend/$scheme"
done
socket=$work/cups.sock
{
  [[ $(id -u) -eq 0 ]] && printf 'User lp\nGroup lp\n'
  printf 'SystemGroup %s\nServerRoot %s/conf\nRequestRoot %s/spool\nStateDir %s/state\n' \
    "$(id -gn)" "$work" "$work" "$work"
  printf 'CacheDir %s/cache\nTempDir %s/spool/tmp\nServerBin %s/bin\n' "$work" "$work" "$work"
  printf 'AccessLog %s/log/access_log\nErrorLog %s/log/error_log\nPageLog %s/log/page_log\n' \
    "$work" "$work" "$work"
  printf 'FileDevice Yes\nSandboxing relaxed\n'
} >"$work/conf/cups-files.conf"
cat >"$work/conf/cupsd.conf" <<EOF
Listen $socket
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
LogLevel warn
WebInterface No
MaxJobs 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cat >"$work/ppds/qz.ppd" <<'EOF'
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "QZDRV.PPD"
*Manufacturer: "Quartz"
*Product: "(Model 500)"
*ModelName: "Quartz Model 500"
*ShortNickName: "Quartz Model 500"
*NickName: "Quartz Model 500"
*PSVersion: "(3010.000) 0"
*OpenUI *PageSize: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
EOF

export CUPS_SERVER=$socket CUPS_SERVERROOT=$work/conf CSLIB_WINDIR=$work
/usr/sbin/cupsd -f -c "$work/conf/cupsd.conf" -s "$work/conf/cups-files.conf" \
  >"$work/log/cupsd.out" 2>&1 &
cupsd_pid=$!
for _ in $(seq 600); do
  lpstat -r >/dev/null 2>&1 && break
  sleep 0.05
done
lpstat -r >/dev/null 2>&1 || { echo "cupsd did not start:" >&2; cat "$work/log/"* >&2; exit 1; }

echo "== $queues queues on a private scheduler"
for i in $(seq -w 1 "$queues"); do
  if ((10#$i % 2)); then
    /usr/sbin/lpadmin -p "q$i" -v "socket://10.0.0.1:$i" -E -P "$work/ppds/qz.ppd" 2>/dev/null
  else
    /usr/sbin/lpadmin -p "q$i" -v "usb://Quartz/M500?serial=$i" -E
  fi
done
listed=$("$csctl" --json printer list --spooler cups | grep -c '"name"' || true)
shown=$(lpstat -p -v | grep -c '^printer ' || true)
echo "listed: csctl $listed, lpstat $shown"

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
ratios=()
printf '%-6s %12s %12s %8s\n' round "csctl ms" "lpstat ms" ratio
for r in $(seq "$rounds"); do
  start=$(date +%s%N)
  lpstat -p -v >/dev/null
  lpstat_ms=$(ms "$start")
  start=$(date +%s%N)
  "$csctl" --json printer list --spooler cups >/dev/null
  csctl_ms=$(ms "$start")
  ratio=$(awk -v a="$csctl_ms" -v b="$lpstat_ms" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }')
  ratios+=("$ratio")
  printf '%-6s %12s %12s %8s\n' "$r" "$csctl_ms" "$lpstat_ms" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "median ratio csctl/lpstat: $median (target <= 2)"

# Connections to the scheduler: connect() calls on its socket.
connections() {
  strace -f -qq -e trace=connect -o "$work/trace" "$@" >/dev/null 2>&1 || true
  grep -c "$socket" "$work/trace" || true
}
echo "connections: csctl $(connections "$csctl" printer list --spooler cups)," \
  "lpstat $(connections lpstat -p -v)"
