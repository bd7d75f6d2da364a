#!/usr/bin/env bash
# Fan-out benchmark: N stand-in nodes (default 5,000) whose stand-in ssh
# spends --cpu-ms of CPU on its "handshake" (default 100) and fails, as a
# real client's key exchange does, when that took longer than its
# ConnectTimeout; run once with the default --fanout and once with
# --fanout 0 (every node at once), one call per node, --timeout 120s. Each
# run is bench/scale.sh's (--no-peers --no-limits, one run), under a
# session of its own so that a sampler can add up the resident memory of
# the tool, its helpers and every ssh stand-in (and the benchmark's shells,
# a few MiB) every 0.2 s. Prints, per setting, scale.sh's row, the nodes
# "Unreachable:" with the stand-in's timeout, and the peak memory. Not part
# of the tests; figures in docs/performance.md.
#
#   bench/fanout.sh [--nodes 5000] [--cpu-ms 100] [--settings "default unlimited"]
#                   [--keep DIR] [-- TOOL FLAGS...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
nodes=5000
cpu_ms=100
keep=""
settings="default unlimited"
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --nodes) nodes=$2; shift 2 ;;
    --cpu-ms) cpu_ms=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --settings) settings=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "fanout: unknown argument $1 (see the comment at the top of $0)" >&2; exit 2 ;;
  esac
done
work=${keep:-$(mktemp -d "${TMPDIR:-/tmp}/inspector-fanout-XXXXXX")}
mkdir -p "$work"
[ -z "$keep" ] && trap 'rm -rf "$work"' EXIT

# peak_kib SID OUT: every 0.2 s the sum of RSS over session SID's processes,
# the largest written to OUT when the session has no process left.
sample() {
  local sid=$1 out=$2 peak=0 sum
  while sum=$(ps -s "$sid" -o rss= 2>/dev/null | awk '{ s += $1 } END { print s + 0 }') &&
    [ "$sum" -gt 0 ]; do
    [ "$sum" -gt "$peak" ] && peak=$sum
    sleep 0.2
  done
  echo "$peak" >"$out"
}

export INSPECTOR_BENCH_HANDSHAKE_TIMEOUT=1
for setting in $settings; do
  flags=(--timeout 120s "${extra[@]}")
  [ "$setting" = unlimited ] && flags+=(--fanout 0)
  dir=$work/$setting
  mkdir -p "$dir"
  setsid bash "$repo/bench/scale.sh" --sizes "$nodes" --runs 1 --modes batch --no-peers \
    --no-limits --cpu-ms "$cpu_ms" --keep "$dir" -- "${flags[@]}" >"$dir/scale.out" 2>&1 &
  sid=$!
  sample "$sid" "$dir/peak" &
  sampler=$!
  wait "$sid" || { echo "fanout: scale.sh failed ($setting):"; cat "$dir/scale.out"; exit 1; }
  wait "$sampler"
  timed_out=$(cat "$dir"/n"$nodes"/inspector:batch-*.err 2>/dev/null |
    awk '/^Unreachable: .*Connection timed out during banner exchange$/ && !seen[$2]++ { c++ }
         END { print c + 0 }')
  echo "== --fanout ${setting/default/auto} (${flags[*]})"
  grep -E "^ *(N|$nodes) " "$dir/scale.out" || cat "$dir/scale.out"
  echo "nodes timed out in the handshake: $timed_out of $nodes"
  echo "peak memory of the session (tool, helpers, ssh stand-ins): $(($(cat "$dir/peak") / 1024)) MiB"
done
