#!/usr/bin/env bash
# Forwarded DNS queries: the local DNS server (DnsCap, run by build/bin/DnsCapHost with its
# watchdog) against the same python3 upstream queried directly, and against dnsmasq forwarding
# to that upstream (Debian package dnsmasq-base, installed by scripts/setup), all in one run.
#
# With dnsperf (Debian package dnsperf, installed by scripts/setup) each server gets QUERIES in
# flight for SECONDS, distinct names (no cache can answer them): printed per server are q/s,
# queries lost, and the CPU each server process spent per answered query (utime + stime of the
# process, all its threads), then the ratios DnsCap/dnsmasq. Without dnsperf, bench/dns_load.py
# keeps WINDOW queries outstanding and q/s with p50/p99 latency are printed instead.
#
#   host namespace (DnsCapHost on 127.0.0.1, dnsmasq on 127.0.0.2, load)   up namespace
#   veth 198.18.41.1/24  ---------------------------------------------  veth 198.18.41.2/24
#                                                                          upstream.py :53
#
#   bash bench/dns_forward_bench.sh [BUILD_DIR] [COUNT] [WINDOW]   (as root; defaults build 20000 16)
#   environment: TAV_DNS_SECONDS (5) and TAV_DNS_INFLIGHT (100) for the dnsperf runs
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-20000}
window=${3:-16}
bin=$(realpath "$build/bin")
[ -x "$bin/DnsCapHost" ] && [ -x "$bin/Nimbrel" ] || { echo "build DnsCapHost and Nimbrel first" >&2; exit 1; }
command -v dnsmasq >/dev/null || { echo "dnsmasq missing: bash scripts/setup" >&2; exit 1; }

tag="tavb$$"
host="${tag}h"
up="${tag}u"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null || true; done
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$up" 2>/dev/null || true
  rm -rf "/etc/netns/$host" "/etc/netns/$up" "$work"
}
trap cleanup EXIT

for ns in "$host" "$up"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
mkdir -p "/etc/netns/$host"
echo "nameserver 198.18.41.2" > "/etc/netns/$host/resolv.conf"
ip link add "${tag}a" netns "$host" type veth peer name "${tag}b" netns "$up"
ip -n "$host" addr add 198.18.41.1/24 dev "${tag}a"
ip -n "$up" addr add 198.18.41.2/24 dev "${tag}b"
ip -n "$host" link set "${tag}a" up
ip -n "$up" link set "${tag}b" up
ip -n "$host" route add default via 198.18.41.2

ip netns exec "$up" python3 testbed/dnscap/upstream.py 198.18.41.2 --http > "$work/upstream.log" 2>&1 &
pids+=($!)
# The DNS server's host with its own IPC and PID namespaces (the heartbeat segment, the
# watchdog's process search), its own HOME and network-services state. DnsCapHost is the first
# process of its PID namespace: when it ends (unshare's --kill-child), the watchdog goes too.
mkdir -p "$work/home"
ip netns exec "$host" env HOME="$work/home" TAV_NETSERVICES_STATE="$work/netservices.json" \
  unshare --ipc --pid --fork --kill-child --mount-proc "$bin/DnsCapHost" > "$work/host.log" 2>&1 &
pids+=($!)
ip netns exec "$host" dnsmasq --no-daemon --keep-in-foreground --listen-address=127.0.0.2 --bind-interfaces \
  --port=53 --no-resolv --no-hosts --server=198.18.41.2 --cache-size=0 --pid-file= --user=root \
  > "$work/dnsmasq.log" 2>&1 &
pids+=($!)

for _ in $(seq 1 120); do
  if ip netns exec "$host" dig +time=1 +tries=1 +short @127.0.0.1 ready.example 2>/dev/null | grep -q 198.18.77.7 &&
     ip netns exec "$host" dig +time=1 +tries=1 +short @127.0.0.2 ready.example 2>/dev/null | grep -q 198.18.77.7; then
    break
  fi
  sleep 0.5
done

if command -v dnsperf >/dev/null; then
  seconds=${TAV_DNS_SECONDS:-5}
  inflight=${TAV_DNS_INFLIGHT:-100}
  # Distinct names, more than one run can ask: none is ever answered from a cache.
  python3 -c 'import sys
for i in range(int(sys.argv[1])): print("p%d-%d.bench.example A" % (int(sys.argv[2]), i))' 400000 $$ > "$work/names"
  # The server processes whose CPU is counted: DnsCapHost (the child of unshare) and dnsmasq.
  dnscap_pid=$(pgrep -P "${pids[1]}" -x DnsCapHost | head -1)
  dnsmasq_pid=${pids[2]}
  ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  perf_run() {  # label server pid (0: no process of ours)
    local before after out
    before=$([ "$3" != 0 ] && ticks "$3" || echo 0)
    out=$(ip netns exec "$host" dnsperf -s "$2" -d "$work/names" -l "$seconds" -q "$inflight" -t 2 2>&1)
    after=$([ "$3" != 0 ] && ticks "$3" || echo 0)
    python3 - "$1" "$((after - before))" "$(getconf CLK_TCK)" "$out" <<'PY'
import re, sys
label, ticks, hz, text = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def num(pattern):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else float("nan")
sent, done, lost = num(r"Queries sent:\s+(\d+)"), num(r"Queries completed:\s+(\d+)"), num(r"Queries lost:\s+(\d+)")
qps = num(r"Queries per second:\s+([\d.]+)")
cpu = ticks / hz * 1e6 / done if done > 0 and ticks > 0 else float("nan")
print("%s qps=%.0f cpu_us_per_query=%.1f sent=%d completed=%d lost=%d" % (label, qps, cpu, sent, done, lost))
PY
  }
  direct=$(perf_run direct 198.18.41.2 0)
  dnscap=$(perf_run DnsCap 127.0.0.1 "$dnscap_pid")
  dnsmasq=$(perf_run dnsmasq 127.0.0.2 "$dnsmasq_pid")
  printf '%s\n%s\n%s\n' "$direct" "$dnscap" "$dnsmasq"
  python3 - "$dnscap" "$dnsmasq" <<'PY'
import sys
def fields(line):
    return {k: float(v) for k, v in (f.split("=") for f in line.split()[1:])}
c, m = (fields(x) for x in sys.argv[1:3])
print("DnsCap/dnsmasq: qps %.2f  cpu per query %.2f  lost %d vs %d" % (c["qps"] / m["qps"], c["cpu_us_per_query"] / m["cpu_us_per_query"], c["lost"], m["lost"]))
PY
  exit 0
fi

load() { ip netns exec "$host" python3 bench/dns_load.py "$1" "$count" "$window" "$2"; }
direct=$(load 198.18.41.2 direct)
dnscap=$(load 127.0.0.1 DnsCap)
dnsmasq=$(load 127.0.0.2 dnsmasq)
printf '%s\n%s\n%s\n' "$direct" "$dnscap" "$dnsmasq"
python3 - "$direct" "$dnscap" "$dnsmasq" <<'PY'
import sys
def fields(line):
    return {k: float(v) for k, v in (f.split("=") for f in line.split()[1:])}
d, c, m = (fields(x) for x in sys.argv[1:4])
print("DnsCap/direct:  qps %.2f  p50 %.2f  p99 %.2f" % (c["qps"] / d["qps"], c["p50_ms"] / d["p50_ms"], c["p99_ms"] / d["p99_ms"]))
print("DnsCap/dnsmasq: qps %.2f  p50 %.2f  p99 %.2f" % (c["qps"] / m["qps"], c["p50_ms"] / m["p50_ms"], c["p99_ms"] / m["p99_ms"]))
PY
