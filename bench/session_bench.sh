#!/bin/sh
# One agent against the local controller on loopback: time to the connected
# line, then resident memory, thread count and CPU use after a minute idle.
# Usage: bench/session_bench.sh BUILD_DIR [IDLE_SECONDS [AGENT...]]
# BUILD_DIR gives devctl, and the agent unless AGENT binaries are named: each
# is then measured in turn against the same devctl and a summary line per
# agent ends the output, e.g. the dynamic glibc agent next to the static musl
# one (make musl-x86_64):
#   bench/session_bench.sh build 60 build/src/app/strandel build-x86_64-linux-musl/src/app/strandel
# Targets on the device class this agent runs on: < 6 MiB RSS, < 0.5% of a
# core; the static musl agent: <= 4 MiB RSS.
# DEVCTL_DEFLATE=1: devctl accepts permessage-deflate (see bench/devctl.sh);
# the first line of the output names the mode, and each agent's section what
# its session agreed.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR [IDLE_SECONDS [AGENT...]]}" && pwd)
idle=${2:-60}
shift
[ $# -gt 0 ] && shift
agents=""
for a in "$@"; do agents="$agents $(cd "$(dirname "$a")" && pwd)/$(basename "$a")"; done
[ -n "$agents" ] || agents=$build/src/app/strandel
devctl=$build/tools/devctl/devctl
work=$(mktemp -d)
devpid=""
agentpid=""
cleanup() {
  [ -n "$agentpid" ] && kill "$agentpid" 2>/dev/null || true
  [ -n "$devpid" ] && kill "$devpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
. "$(dirname "$0")/devctl.sh"

devctl_mode
cd "$work"
start_devctl "$work/devctl"

mkdir certs
openssl ecparam -name prime256v1 -genkey -noout -out certs/key.pem
openssl req -new -key certs/key.pem -subj /CN=BENCH1 -out certs/req.csr
openssl x509 -req -in certs/req.csr -CA devctl/ca.pem -CAkey devctl/ca-key.pem -set_serial 1 -days 2 \
  -out certs/cert.pem 2>/dev/null
cp devctl/ca.pem certs/ca.pem
cat > wss_config.json <<JSON
{"ap":{"serial_number":"BENCH1","mac_address":"02:00:00:00:00:01","model":"bench-ap","device_type":"access_point"},
 "connection":{"host":"127.0.0.1","port":$port,"path":"/cable"}}
JSON
mkdir -p root/etc

measure() {
  agent=$1
  echo "== $agent"
  file -b "$agent" | cut -d, -f1-2,4-5
  rm -f agent.out agent.err
  start=$(date +%s%N)
  STRANDEL_DEVICE_ROOT="$work/root" "$agent" -config wss_config.json -cert-dir "$work/certs" -serial BENCH1 \
    > agent.out 2> agent.err &
  agentpid=$!
  i=0
  until grep -q "✅ Connected" agent.out 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 3000 ] && { echo "agent did not connect" >&2; cat agent.out agent.err >&2; exit 1; }
    sleep 0.01
  done
  connected=$(date +%s%N)
  echo "time to connected: $(( (connected - start) / 1000000 )) ms"
  # devctl's line for this session says whether compression was agreed.
  echo "session: $(grep '^connected ' devctl.out | tail -n 1 | grep -o 'deflate=[a-z]*')"

  t0=$(awk '{print $14 + $15}' /proc/$agentpid/stat)
  sleep "$idle"
  t1=$(awk '{print $14 + $15}' /proc/$agentpid/stat)
  hz=$(getconf CLK_TCK)
  echo "idle seconds: $idle"
  grep -E '^(VmRSS|VmHWM|Threads):' /proc/$agentpid/status
  # Shared library pages (libcrypto, libc, libstdc++) count in RSS but are
  # shared with the device's other processes; the private figure is the
  # agent's own cost.
  awk '/^(Pss|Private_Clean|Private_Dirty|Anonymous):/ {v[$1]=$2} END {
    printf "Pss: %d kB, private (Private_Clean+Private_Dirty): %d kB, anonymous: %d kB\n",
      v["Pss:"], v["Private_Clean:"] + v["Private_Dirty:"], v["Anonymous:"] }' \
    /proc/$agentpid/smaps_rollup
  # Where the private pages are: heap, thread stacks and other anonymous
  # mappings, and the writable data of the shared libraries.
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; sub(/.*\//, "", name) }
    /^Private_(Clean|Dirty):/ { p[name] += $2 }
    END { for (n in p) if (p[n] >= 64) printf "  %-28s %6d kB private\n", n, p[n] }' /proc/$agentpid/smaps | sort -k2 -n -r
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$idle" \
    'BEGIN { printf "cpu while idle: %.3f s (%.3f%% of a core)\n", (b - a) / hz, 100 * (b - a) / hz / s }'
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$agentpid/status)
  awk -v a="$agent" -v r="$rss" '/^(Pss|Private_Clean|Private_Dirty):/ {v[$1]=$2} END {
    printf "%-60s RSS %5d kB  Pss %5d kB  private %5d kB\n", a, r, v["Pss:"], v["Private_Clean:"] + v["Private_Dirty:"] }' \
    /proc/$agentpid/smaps_rollup >> summary
  kill "$agentpid"
  wait "$agentpid" 2>/dev/null || true
  agentpid=""
}
rm -f summary
for a in $agents; do measure "$a"; done
echo "== connected and idle for $idle s:"
cat summary
