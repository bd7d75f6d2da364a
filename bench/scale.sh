#!/usr/bin/env bash
# Scale benchmark: one run of the tool over N simulated nodes for each N,
# beside the same five probes per node sent with parallel-ssh and clush at
# full fan-out, all through one stand-in ssh that waits a fixed latency per
# call and then serves answers recorded from the node simulator's healthy
# fixtures. Not part of the tests. Usage (see docs/performance.md):
#
#   bench/scale.sh [--sizes "10 100 500 1000 2000"] [--runs 3] [--latency-ms 100]
#                  [--tool PATH] [--no-peers] [--no-limits] [--keep DIR] [-- TOOL FLAGS...]
#
# --tool measures another build of the tool (default: this checkout, built
# in build/bench); flags after "--" are passed to every run of the tool.
# Each (N, program) is run --runs times, interleaved; the row printed is the
# run with the lowest wall time, the other walls beside it. Then the tool
# alone over 300 nodes under "ulimit -n 256" and 1,000 under "ulimit -n
# 1024" (skipped with --no-limits). Installs pssh, clustershell and jq with
# apt-get when missing (root or sudo).

# The stats files of bench-measure are sourced: wall_s, own_cpu_s and the rest.
# shellcheck disable=SC2154,SC1090,SC1091
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
sizes="10 100 500 1000 2000"
runs=3
latency_ms=100
tool=""
peers=yes
limits=yes
keep=""
tool_flags=()
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --latency-ms) latency_ms=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --no-peers) peers=no; shift ;;
    --no-limits) limits=no; shift ;;
    --keep) keep=$2; shift 2 ;;
    --) shift; tool_flags=("$@"); break ;;
    *) echo "scale: unknown argument $1 (see the comment at the top of $0)" >&2; exit 2 ;;
  esac
done

# ---- what the benchmark needs ----

need=(jq)
[ "$peers" = yes ] && need+=(pssh clustershell)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "scale: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
pssh_bin=$(command -v parallel-ssh || command -v pssh || true)
if [ "$peers" = yes ] && { [ -z "$pssh_bin" ] || ! command -v clush >/dev/null; }; then
  echo "scale: parallel-ssh or clush not found after installing" >&2
  exit 1
fi

build=$repo/build/bench
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSPECTOR_BENCH=ON >/dev/null
targets=(bench_ssh bench_measure)
[ -z "$tool" ] && targets+=(inspector)
cmake --build "$build" -j "${BENCH_BUILD_JOBS:-6}" --target "${targets[@]}" >/dev/null
[ -z "$tool" ] && tool=$build/cmd/inspector/inspector
case $tool in /*) ;; *) tool=$(pwd)/$tool ;; esac
[ -x "$tool" ] || { echo "scale: no tool at $tool" >&2; exit 1; }
standin_dir=$build/bench/bin
measure=$build/bench/bench-measure

work=${keep:-$(mktemp -d "${TMPDIR:-/tmp}/inspector-scale-XXXXXX")}
mkdir -p "$work"
[ -z "$keep" ] && trap 'rm -rf "$work"' EXIT

# ---- recorded answers ----
# The tool runs once against the simulated healthy devnet; every remote
# command it sent to 192.0.2.13 (a plain node logging in as root by key) is
# replayed through the simulator's ssh, and the answer (output, errors,
# status) is stored. The stand-in matches each command text to its answer.

rec=$work/record
mkdir -p "$rec/calls"
cp -R "$repo/tests/sim/clusters/healthy/hosts" "$rec/hosts"
cp "$repo/tests/sim/clusters/healthy/inventory.conf" "$rec/inventory.conf"
INSPECTOR_SIM_ROOT=$rec PATH="$repo/tests/sim/bin:$PATH" \
  "$tool" --config "$rec/inventory.conf" --env devnet --format json >/dev/null 2>&1 || true
answers=$work/answers.bin
printf 'bench-answers 1\n' >"$answers"
mkdir -p "$work/commands"
probes=0
for call in "$rec"/calls/*/; do
  mapfile -d '' args <"$call/argv"
  [ "${args[${#args[@]}-2]}" = "root@192.0.2.13" ] || continue
  printf '%s' "${args[-1]}" >"$work/commands/$probes"
  set +e
  INSPECTOR_SIM_ROOT=$rec PATH="$repo/tests/sim/bin:$PATH" \
    "$repo/tests/sim/bin/ssh" "${args[@]:1}" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  printf '%d %d %d %d\n' "$(wc -c <"$work/commands/$probes")" "$(wc -c <"$work/out")" \
    "$(wc -c <"$work/err")" "$status" >>"$answers"
  cat "$work/commands/$probes" "$work/out" "$work/err" >>"$answers"
  probes=$((probes + 1))
done
if [ "$probes" -ne 5 ]; then
  echo "scale: expected 5 probes to a plain node in the recording, found $probes" >&2
  exit 1
fi
limit=$(awk -v p="$probes" -v l="$latency_ms" 'BEGIN { printf "%.3f", p * l / 1000 }')

export INSPECTOR_BENCH_ANSWERS=$answers INSPECTOR_BENCH_LATENCY_MS=$latency_ms
bench_path="$standin_dir:$PATH"

# Sets cmd_text to probe K's command, trailing newlines included (a plain
# $(cat) would strip them and the stand-in would find no answer).
command_text() {
  cmd_text=""
  IFS= read -r -d '' cmd_text <"$work/commands/$1" || true
}

# Nodes that were served every probe, from a stand-in log.
served_all() {
  awk -v p="$probes" '$2 != "-" && !seen[$1 " " $2]++ { n[$1]++ }
    END { c = 0; for (h in n) if (n[h] == p) c++; print c }' "$1"
}

# Adds the figures of one measured invocation to the running totals.
accumulate() {
  . "$1"
  t_wall=$(awk -v a="$t_wall" -v b="$wall_s" 'BEGIN { print a + b }')
  t_own=$(awk -v a="$t_own" -v b="$own_cpu_s" 'BEGIN { print a + b }')
  t_child=$(awk -v a="$t_child" -v b="$child_cpu_s" 'BEGIN { print a + b }')
  t_helper=$(awk -v a="$t_helper" -v b="$helper_cpu_s" 'BEGIN { print a + b }')
  t_machine=$(awk -v a="$t_machine" -v b="$machine_cpu_s" 'BEGIN { print a + b }')
  [ "$maxrss_kib" -gt "$t_rss" ] && t_rss=$maxrss_kib
  [ "$peak_fds" -gt "$t_fds" ] && t_fds=$peak_fds
  [ "$peak_threads" -gt "$t_threads" ] && t_threads=$peak_threads
  [ "$exit" -gt "$t_exit" ] && t_exit=$exit
  return 0
}

reset_totals() { t_wall=0 t_own=0 t_child=0 t_helper=0 t_machine=0 t_rss=0 t_fds=0 t_threads=0 t_exit=0; }

results=$work/results.tsv
: >"$results"
# N program run wall own child rss_kib fds threads exit complete helper machine
record_row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$t_wall" "$t_own" "$t_child" \
    "$t_rss" "$t_fds" "$t_threads" "$t_exit" "$4" "$t_helper" "$t_machine" >>"$results"
}

run_tool() {
  local n=$1 r=$2 dir=$3
  local log=$dir/tool-$r.log
  reset_totals
  INSPECTOR_BENCH_LOG=$log PATH=$bench_path "$measure" "$dir/tool-$r.stats" -- \
    "$tool" --config "$dir/inventory.conf" --env bench --format json "${tool_flags[@]}" \
    >"$dir/tool-$r.json" 2>"$dir/tool-$r.err" </dev/null
  accumulate "$dir/tool-$r.stats"
  record_row "$n" inspector "$r" "$(complete "$dir/tool-$r.json" "$log")/$n"
}

# complete REPORT LOG: how many nodes are complete, that is answered their
# RQLite probe (the JSON report's only checker) and were served all probes by
# the stand-in.
complete() {
  local rq served
  # The report follows the "Inspecting N nodes..." lines on standard output.
  rq=$(sed -n '/^{/,$p' "$1" |
    jq '[.checks[]? | select(.id == "rqlite.responsive" and .status == "pass") | .node] | unique | length' \
    2>/dev/null || echo 0)
  served=$(served_all "$2")
  echo "$(( rq < served ? rq : served ))"
}

# write_inventory N DIR: the inventory (and, for the peers, the host list) of
# N nodes from the benchmarking range 198.18.0.0/15; nothing is ever sent there.
write_inventory() {
  local n=$1 dir=$2 i host
  mkdir -p "$dir"
  : >"$dir/inventory.conf"
  : >"$dir/hosts"
  for ((i = 1; i <= n; i++)); do
    host="198.$((18 + i / 65536)).$((i / 256 % 256)).$((i % 256))"
    echo "bench|root@$host||node|keys/bench" >>"$dir/inventory.conf"
    echo "$host" >>"$dir/hosts"
  done
}

# run_peer N R DIR LABEL NAME PROGRAM ARGS...: the five probes, one after
# another, each sent to all N hosts at once by PROGRAM ARGS... COMMAND.
run_peer() {
  local n=$1 r=$2 dir=$3 label=$4 name=$5 k
  shift 5
  local log=$dir/$name-$r.log
  reset_totals
  for ((k = 0; k < probes; k++)); do
    command_text "$k"
    INSPECTOR_BENCH_LOG=$log PATH=$bench_path "$measure" "$dir/$name-$r.$k.stats" -- \
      "$@" "$cmd_text" >"$dir/$name-$r.$k.out" 2>&1 </dev/null
    accumulate "$dir/$name-$r.$k.stats"
  done
  record_row "$n" "$label" "$r" "$(served_all "$log")/$n"
}

for n in $sizes; do
  dir=$work/n$n
  write_inventory "$n" "$dir"
  for ((r = 1; r <= runs; r++)); do
    echo "scale: N=$n run $r/$runs" >&2
    run_tool "$n" "$r" "$dir"
    if [ "$peers" = yes ]; then
      run_peer "$n" "$r" "$dir" parallel-ssh pssh "$pssh_bin" -h "$dir/hosts" -l root -p "$n" -t 60 -i
      run_peer "$n" "$r" "$dir" clush clush clush --hostfile "$dir/hosts" -l root -f "$n" -t 10 -u 60 \
        --nostdin
    fi
    sleep 1  # let other work on the machine catch up between runs
  done
done

# ---- under a low open-files limit (soft and hard) ----
# N=300 under 256 and N=1000 under 1024: every node should still answer.

limits_out=$work/limits.txt
: >"$limits_out"
cases=("300 256" "1000 1024")
[ "$limits" = yes ] || cases=()
for case in "${cases[@]}"; do
  read -r n nofile <<<"$case"
  dir=$work/limit$n
  write_inventory "$n" "$dir"
  echo "scale: N=$n under ulimit -n $nofile" >&2
  (
    ulimit -n "$nofile"
    INSPECTOR_BENCH_LOG=$dir/tool.log PATH=$bench_path "$measure" "$dir/tool.stats" -- \
      "$tool" --config "$dir/inventory.conf" --env bench --format json "${tool_flags[@]}" \
      >"$dir/tool.json" 2>"$dir/tool.err" </dev/null
  )
  . "$dir/tool.stats"
  printf '%6d %9d %8.3f %8d %4d %s/%d\n' "$n" "$nofile" "$wall_s" "$peak_fds" "$exit" \
    "$(complete "$dir/tool.json" "$dir/tool.log")" "$n" >>"$limits_out"
done

# ---- the report ----

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
if [ "$tool" = "$build/cmd/inspector/inspector" ]; then
  echo "tool: built from this checkout, $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo "(no git)")"
else
  echo "tool: $tool"
fi
echo "latency per call ${latency_ms} ms, ${probes} probes per node: limit ${limit} s; best of $runs runs by wall time"
echo "others: CPUs kept busy by other work on the machine during the run, on average"
echo
awk -F'\t' -v limit="$limit" '
  {
    key = $1 "\t" $2
    if (!(key in best) || $4 < wall[key]) { best[key] = $0; wall[key] = $4 }
    walls[key] = walls[key] (walls[key] == "" ? "" : " ") sprintf("%.2f", $4)
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
  }
  END {
    printf "%6s  %-12s %8s %7s %7s %8s %9s %9s %9s %6s %7s %4s %-9s %6s  %s\n", "N", "program", "wall s", "limit", "ratio", \
      "own CPU", "child CPU", "(helpers)", "peak RSS", "fds", "threads", "exit", "complete", "others", "walls of all runs"
    for (i = 1; i <= count; i++) {
      split(best[order[i]], f, "\t")
      others = (f[13] - f[5] - f[6]) / f[4]
      printf "%6d  %-12s %8.3f %7.3f %6.2fx %8.2f %9.2f %9.2f %5.0f MiB %6d %7d %4d %-9s %6.1f  %s\n", f[1], f[2], f[4], limit, \
        f[4] / limit, f[5], f[6], f[12], f[7] / 1024, f[8], f[9], f[10], f[11], others < 0 ? 0 : others, walls[order[i]]
    }
  }' "$results"

# ---- where the tool's time goes, from the stand-in's log of its best run ----

echo
echo "Where the tool's wall time goes (best run; seconds): start-up = fork to the first call;"
echo "skew = first call of the node that finished last, after the very first call; its chain ="
echo "its first call to its last answer = served (its calls inside the stand-in: latency and"
echo "answering) + gaps (between one answer and the next call's start: reaping, parsing,"
echo "spawning, exec); tail = last answer to exit (checks, report, exit). Also the largest"
echo "skew of any node and the mean gap per call over all nodes."
echo
printf '%6s %8s %9s %7s %7s %7s %7s %7s %9s %9s\n' N wall start-up skew chain served gaps tail "max skew" "mean gap"
for n in $sizes; do
  best=$(awk -F'\t' -v n="$n" '$1 == n && $2 == "inspector" && (b == "" || $4 < w) { b = $3; w = $4 } END { print b }' "$results")
  [ -n "$best" ] || continue
  . "$work/n$n/tool-$best.stats"
  awk -v n="$n" -v t0="$start_ns" -v t1="$end_ns" -v wall="$wall_s" '
    $2 != "-" {
      h = $1; s = $3; e = $4
      if (!(h in first) || s < first[h]) first[h] = s
      if (!(h in last) || e > last[h]) last[h] = e
      busy[h] += e - s
      calls++
      if (lo == "" || s < lo) lo = s
      if (e > hi) { hi = e; end_host = h }
    }
    END {
      for (h in first) {
        nodes++
        if (first[h] - lo > maxskew) maxskew = first[h] - lo
        gapsum += (last[h] - first[h]) - busy[h]
      }
      L = end_host
      chain = last[L] - first[L]
      meangap = calls > nodes ? gapsum / (calls - nodes) : 0
      printf "%6d %8.3f %9.3f %7.3f %7.3f %7.3f %7.3f %7.3f %9.3f %9.4f\n", n, wall, (lo - t0) / 1e9, \
        (first[L] - lo) / 1e9, chain / 1e9, busy[L] / 1e9, (chain - busy[L]) / 1e9, (t1 - hi) / 1e9, \
        maxskew / 1e9, meangap / 1e9
    }' "$work/n$n/tool-$best.log"
done

if [ -s "$limits_out" ]; then
  echo
  echo "Under a low open-files limit (ulimit -n, soft and hard), the tool alone, one run:"
  printf '%6s %9s %8s %8s %4s %s\n' N "ulimit -n" "wall s" fds exit complete
  cat "$limits_out"
fi
