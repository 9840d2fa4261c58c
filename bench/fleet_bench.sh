#!/bin/sh
# A fleet of simulated access points in one process against the local
# controller on loopback, for N = 10, 100 and 1000 (or the sizes given):
# time until every device is connected (enrolment over EST included), then
# after a settling pause the fleet's resident memory per device, its CPU
# over a minute of steady state, its thread count, and the same figures of
# devctl; then SIGTERM and the time until every device has said goodbye.
#
# Usage: bench/fleet_bench.sh BUILD_DIR [STEADY_SECONDS] [N ...]
# DEVCTL_DEFLATE=1: devctl accepts permessage-deflate (see bench/devctl.sh);
# the first line of the output names the mode.
# Targets for N = 1000 on a 2-core machine: connected within 120 s,
# <= 256 KiB resident per device, <= 10 % of one core at steady state.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR [STEADY_SECONDS] [N ...]}" && pwd)
steady=${2:-60}
shift
[ $# -gt 0 ] && shift
sizes=${*:-10 100 1000}
rate=${FLEET_RATE:-20}
settle=${FLEET_SETTLE:-20}
agent=$build/src/app/strandel
devctl=$build/tools/devctl/devctl
src=$(cd "$(dirname "$0")/.." && pwd)
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
devpid=""
fleetpid=""
cleanup() {
  [ -n "$fleetpid" ] && kill "$fleetpid" 2>/dev/null || true
  [ -n "$devpid" ] && kill "$devpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
. "$src/bench/devctl.sh"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
pss_kb() { awk '$1 == "Pss:" {print $2}' "/proc/$1/smaps_rollup"; }
quiet=""
"$devctl" --help 2>&1 | grep -q -- "--quiet" && quiet="--quiet"

devctl_mode
printf '%-6s %10s %12s %12s %10s %8s %10s | %12s %8s %10s %10s\n' N connect_s rss_kib kib_per_ap pss_kib threads cpu_pct \
  devctl_kib threads cpu_pct stop_s
for n in $sizes; do
  run=$work/n$n
  mkdir -p "$run/device"
  cd "$run"
  start_devctl "$run/devctl" $quiet
  # The example configuration: radios, SSIDs and simulation figures as a
  # real access point reports them, at the default telemetry periods.
  sed -e "s/\"port\": 443/\"port\": $port/" -e 's/"endpoints": \[\]/"endpoints": ["127.0.0.1"]/' \
    "$src/examples/wss_config.json" > wss_config.json

  STRANDEL_DEVICE_ROOT="$run/device" "$agent" -config wss_config.json -cert-dir "$run/certs" \
    -vexlo "127.0.0.1:$port" -fleet "$n" -fleet-rate "$rate" > fleet.out 2> fleet.err &
  fleetpid=$!
  # The ramp itself, and two minutes more for the last ones to enrol.
  limit=$(awk -v n="$n" -v r="$rate" 'BEGIN { printf "%d", n / r + 120 }')
  i=0
  until grep -q "Fleet: all $n devices connected" fleet.err 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt $((limit * 2)) ] || ! kill -0 "$fleetpid" 2>/dev/null; then
      echo "fleet of $n did not connect within $limit s:" >&2; tail -n 5 fleet.err >&2; exit 1
    fi
    sleep 0.5
  done
  connect=$(sed -n "s/.*Fleet: all $n devices connected after \([0-9.]*\) s.*/\1/p" fleet.err)

  sleep "$settle"
  a0=$(cpu_ticks "$fleetpid"); d0=$(cpu_ticks "$devpid")
  sleep "$steady"
  a1=$(cpu_ticks "$fleetpid"); d1=$(cpu_ticks "$devpid")
  rss=$(status_kb "$fleetpid" VmRSS)
  pss=$(pss_kb "$fleetpid")
  threads=$(status_kb "$fleetpid" Threads)
  drss=$(status_kb "$devpid" VmRSS)
  dthreads=$(status_kb "$devpid" Threads)

  t0=$(date +%s%N)
  kill -TERM "$fleetpid"
  rc=0
  wait "$fleetpid" || rc=$?
  t1=$(date +%s%N)
  fleetpid=""
  [ "$rc" -eq 0 ] || { echo "fleet of $n exited with status $rc" >&2; exit 1; }
  kill "$devpid" 2>/dev/null || true
  wait "$devpid" 2>/dev/null || true
  devpid=""

  awk -v n="$n" -v c="$connect" -v rss="$rss" -v pss="$pss" -v th="$threads" -v a0="$a0" -v a1="$a1" \
    -v drss="$drss" -v dth="$dthreads" -v d0="$d0" -v d1="$d1" -v hz="$hz" -v s="$steady" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%-6d %10.1f %12d %12.1f %10d %8d %10.2f | %12d %8d %10.2f %10.2f\n",
      n, c, rss, rss / n, pss, th, 100 * (a1 - a0) / hz / s, drss, dth, 100 * (d1 - d0) / hz / s, (t1 - t0) / 1e9 }'
  cd "$work"
done
