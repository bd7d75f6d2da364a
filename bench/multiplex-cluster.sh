#!/usr/bin/env bash
# Logins and wall time with and without --multiplex over the project's test
# cluster of real sshd nodes (tests/cluster: three nodes, key and password
# logins, node 1 the nameserver), every subsystem selected. The two modes run
# alternately so that both meet the same load. Then node 2's sshd hangs
# (SIGSTOP: the kernel still accepts connections, no banner ever comes, so
# each attempt waits out ssh's 10 s connect timeout) and both modes run once
# more. Logins are counted from the nodes' sshd logs.
#
#   bench/multiplex-cluster.sh [BINARY] [RUNS]   (RUNS of the healthy pair, default 5)
#
# Needs root; the cluster is taken down on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/cmd/inspector/inspector}")
runs=${2:-5}
[ -x "$bin" ] || { echo "multiplex-cluster: no inspector at $bin" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "multiplex-cluster: needs root" >&2; exit 1; }

state=$(tests/cluster/up 3)
hung=""
trap '[ -z "$hung" ] || kill -CONT "$hung"; tests/cluster/down "$state" >/dev/null' EXIT INT TERM

logins() { grep -cE "Accepted (publickey|password) for velmo-e2e " "$state/n$1/sshd.log" || true; }
run() {
  tests/cluster/run-tool -d "$state" "$bin" --config "$state/inventory.conf" --env devnet \
    --timeout 30s "$@" >/dev/null 2>&1 || true
}

pair() {  # runs, label
  local runs=$1 label=$2
  local -A times=() per=()
  for _ in $(seq "$runs"); do
    for mode in default --multiplex; do
      local flags=() before=() t0 t1 counts=""
      [ "$mode" = default ] || flags=(--multiplex)
      for i in 1 2 3; do before[i]=$(logins "$i"); done
      t0=$(date +%s.%N); run "${flags[@]}"; t1=$(date +%s.%N)
      times[$mode]+="$(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }") "
      for i in 1 2 3; do counts+="$(( $(logins "$i") - before[i] ))/"; done
      per[$mode]=${counts%/}
    done
  done
  for mode in default --multiplex; do
    local median
    median=$(printf '%s\n' ${times[$mode]} | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    printf '%-18s %-12s median %6.2f s  runs: %s logins (node1/2/3): %s\n' \
      "$label" "$mode" "$median" "${times[$mode]}" "${per[$mode]}"
  done
}

run  # first contact: host keys recorded, not measured
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
pair "$runs" healthy
hung=$(cat "$state/n2/sshd.pid")
kill -STOP "$hung"
pair 1 "node 2 sshd hung"
