#!/usr/bin/env bash
# Scale benchmark: runs of the tool over N simulated nodes for each N, in
# both collection modes, beside the same five probes per node sent with
# parallel-ssh and clush at full fan-out, all through one stand-in ssh that
# waits a fixed latency per call and then serves answers recorded from the
# node simulator's healthy fixtures. Not part of the tests. Usage (see
# docs/performance.md):
#
#   bench/scale.sh [--sizes "10 100 500 1000 2000"] [--runs 3] [--latency-ms 100]
#                  [--cpu-ms 0] [--modes "batch percall"] [--tool PATH]
#                  [--also NAME=PATH]... [--no-peers] [--no-limits] [--keep DIR]
#                  [-- TOOL FLAGS...]
#
# Modes: "batch" is the tool's default (one ssh call per node for all its
# probes), "percall" is --multiplex=false (one call per probe); rows are
# labelled NAME:MODE. --cpu-ms makes every stand-in call also burn that much
# CPU before its wait, as a real client's handshake does. --tool measures
# another build of the tool (default: this checkout, built in build/bench),
# named "inspector"; each --also adds a build measured the same way beside
# it, named NAME. Flags after "--" are passed to every run of the tool (not
# --multiplex: that is what --modes chooses). Each (N, program) is run
# --runs times, interleaved (the tool's builds and modes in reverse order on
# even runs); the row printed is the run with the lowest wall time, the
# other walls beside it, then the medians over all runs. Then the
# tool alone under low open-files limits: 300 nodes under "ulimit -n 256",
# 1,000 under 1024, and 1,000 under 64 with --timeout 20s (skipped with
# --no-limits). Installs pssh, clustershell and jq with apt-get when missing
# (root or sudo).

# The stats files of bench-measure are sourced: wall_s, own_cpu_s and the rest.
# shellcheck disable=SC2154,SC1090,SC1091
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
sizes="10 100 500 1000 2000"
runs=3
latency_ms=100
cpu_ms=0
modes="batch percall"
tool=""
also=()
peers=yes
limits=yes
keep=""
tool_flags=()
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --latency-ms) latency_ms=$2; shift 2 ;;
    --cpu-ms) cpu_ms=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --also) also+=("$2"); shift 2 ;;
    --no-peers) peers=no; shift ;;
    --no-limits) limits=no; shift ;;
    --keep) keep=$2; shift 2 ;;
    --) shift; tool_flags=("$@"); break ;;
    *) echo "scale: unknown argument $1 (see the comment at the top of $0)" >&2; exit 2 ;;
  esac
done

for mode in $modes; do
  case $mode in
    batch | percall) ;;
    *) echo "scale: unknown mode $mode (batch or percall)" >&2; exit 2 ;;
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
# The builds measured: names and paths, the default build first.
tool_names=(inspector)
tool_paths=("$tool")
for entry in "${also[@]}"; do
  name=${entry%%=*} path=${entry#*=}
  case $path in /*) ;; *) path=$(pwd)/$path ;; esac
  if [ "$name" = "$entry" ] || [ -z "$name" ] || [ ! -x "$path" ]; then
    echo "scale: --also wants NAME=PATH of a tool, not $entry" >&2
    exit 1
  fi
  tool_names+=("$name")
  tool_paths+=("$path")
done
standin_dir=$build/bench/bin
measure=$build/bench/bench-measure

work=${keep:-$(mktemp -d "${TMPDIR:-/tmp}/inspector-scale-XXXXXX")}
mkdir -p "$work"
[ -z "$keep" ] && trap 'rm -rf "$work"' EXIT

# ---- recorded answers ----
# Each build runs against the simulated healthy devnet in both modes; every
# remote command it sent to 192.0.2.13 (a plain node logging in as root by
# key) is replayed through the simulator's ssh, and the answer (output,
# errors, status) is stored: in one call per probe each call's command, in
# one call per node each command of the call's script (what the script runs
# in a subshell of its own), once for each probe limit the runs below use
# (it is part of those commands: --timeout sets it). A run of 32 hex digits
# in a command is its call's random token (the RQLite probe's separator in
# one call per node), stored beside it: the stand-in matches any token
# there and serves the answer with the call's own. The stand-in matches
# each command text to its answer, and each command of a batch likewise.

rec=$work/record
answers=$work/answers.bin
printf 'bench-answers 2\n' >"$answers"
mkdir -p "$work/commands"
probes=5      # commands per plain node, in either mode
recorded=0    # answers stored
declare -A stored=()  # command texts stored, the token replaced by "@"
# The text around each command of a node's one call (see bench/standin_ssh.cpp).
piece_open=$'(\n'
piece_close=$'\n'") </dev/null; printf '\\n%s%s %s\\n' VELMO-END- "
piece_status=' "$?"'$'\n'

# store ARGS...: replays the call ARGS... (the ssh arguments, the command
# last) through the simulator and stores its answer, unless that command is
# stored already.
store() {
  local args=("$@") cmd=${*: -1} token key status
  token=$(printf '%s' "$cmd" | grep -oE '[0-9a-f]{32}' | sort -u || true)
  if [[ $token == *$'\n'* ]]; then
    echo "scale: a recorded command holds more than one token" >&2
    exit 1
  fi
  key=$cmd
  [ -n "$token" ] && key=${cmd//"$token"/@}
  [ -z "${stored[$key]+set}" ] || return 0
  stored[$key]=1
  printf '%s' "$cmd" >"$work/cmd"
  printf '%s' "$token" >"$work/token"
  set +e
  INSPECTOR_SIM_ROOT=$rec PATH="$repo/tests/sim/bin:$PATH" \
    "$repo/tests/sim/bin/ssh" "${args[@]}" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  printf '%d %d %d %d %d\n' "$(wc -c <"$work/cmd")" "$(wc -c <"$work/out")" "$(wc -c <"$work/err")" \
    "$status" "$(wc -c <"$work/token")" >>"$answers"
  cat "$work/cmd" "$work/out" "$work/err" "$work/token" >>"$answers"
  recorded=$((recorded + 1))
}

# record BUILD MODE FLAGS...: one run of BUILD against the simulator, its
# calls to the plain node stored.
record() {
  local build=$1 mode=$2 call count=0 b64 script piece
  shift 2
  rm -rf "$rec"
  mkdir -p "$rec/calls"
  cp -R "$repo/tests/sim/clusters/healthy/hosts" "$rec/hosts"
  cp "$repo/tests/sim/clusters/healthy/inventory.conf" "$rec/inventory.conf"
  mode_flags "$mode"
  INSPECTOR_SIM_ROOT=$rec PATH="$repo/tests/sim/bin:$PATH" \
    "$build" --config "$rec/inventory.conf" --env devnet --format json "$@" "${flags[@]}" >/dev/null 2>&1 || true
  for call in "$rec"/calls/*/; do
    mapfile -d '' args <"$call/argv"
    [ "${args[${#args[@]}-2]}" = "root@192.0.2.13" ] || continue
    if [ "$mode" = percall ]; then
      [ -e "$work/commands/$count" ] || printf '%s' "${args[-1]}" >"$work/commands/$count"
      store "${args[@]:1}"
      count=$((count + 1))
      continue
    fi
    b64=${args[-1]#echo }
    b64=${b64% | base64 -d | sh}
    printf '%s' "$b64" | base64 -d >"$work/script"
    script=""
    IFS= read -r -d '' script <"$work/script" || true
    while [ -n "$script" ]; do
      piece=${script#"$piece_open"}
      [ "$piece" != "$script" ] || { echo "scale: a node's one call is not as expected" >&2; exit 1; }
      script=${piece#*"$piece_close"}
      piece=${piece%%"$piece_close"*}
      [ "$script" != "$piece" ] || { echo "scale: a node's one call is not as expected" >&2; exit 1; }
      script=${script#*"$piece_status"}
      store "${args[@]:1:${#args[@]}-2}" "$piece"
      count=$((count + 1))
    done
  done
  if [ "$count" -ne "$probes" ]; then
    echo "scale: expected $probes commands to a plain node from $build ($mode), found $count" >&2
    exit 1
  fi
}

# mode_flags MODE: sets flags to the tool's flags for collection mode MODE.
mode_flags() {
  flags=()
  [ "$1" = percall ] && flags=(--multiplex=false)
  return 0
}

# The runs' flags beside the mode: the given ones, and for the open-files
# limits a --timeout of its own (a probe limit of its own in one call per node).
for path in "${tool_paths[@]}"; do
  record "$path" percall "${tool_flags[@]}"
  record "$path" batch "${tool_flags[@]}"
  [ "$limits" = yes ] && record "$path" batch "${tool_flags[@]}" --timeout 20s
done
rm -rf "$rec"
cpus=$(nproc)
# floor N CALLS: the least wall time of N nodes making CALLS calls each on
# this machine when idle: one node's calls one after another, each its CPU
# burn and its latency, and no less than all the calls' burns spread over
# every CPU.
floor() {
  awk -v n="$1" -v k="$2" -v l="$latency_ms" -v c="$cpu_ms" -v cpus="$cpus" \
    'BEGIN { a = k * (l + c) / 1000; b = n * k * c / 1000 / cpus; printf "%.3f", (a > b ? a : b) }'
}

export INSPECTOR_BENCH_ANSWERS=$answers INSPECTOR_BENCH_LATENCY_MS=$latency_ms INSPECTOR_BENCH_CPU_MS=$cpu_ms
bench_path="$standin_dir:$PATH"

# Sets cmd_text to probe K's command, trailing newlines included (a plain
# $(cat) would strip them and the stand-in would find no answer).
command_text() {
  cmd_text=""
  IFS= read -r -d '' cmd_text <"$work/commands/$1" || true
}

# Nodes that were served every probe, from a stand-in log (a batch's line
# lists the answers of its pieces, joined by commas).
served_all() {
  awk -v p="$probes" '
    { k = split($2, a, ","); for (i = 1; i <= k; i++) if (a[i] != "-" && !seen[$1 " " a[i]]++) n[$1]++ }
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

# The 1-minute load average of the machine now.
load_now() {
  local one rest
  read -r one rest </proc/loadavg
  echo "$one"
}

results=$work/results.tsv
: >"$results"
# N program run wall own child rss_kib fds threads exit complete helper machine
# limit load (at the run's start)
record_row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$t_wall" "$t_own" \
    "$t_child" "$t_rss" "$t_fds" "$t_threads" "$t_exit" "$4" "$t_helper" "$t_machine" "$5" "$6" >>"$results"
}

# run_tool N R DIR K MODE: run R of build K (an index of tool_names) in
# MODE over the N nodes of DIR.
run_tool() {
  local n=$1 r=$2 dir=$3 k=$4 mode=$5
  local label=${tool_names[$k]}:$mode load limit
  local base=$dir/$label-$r
  limit=$(floor "$n" 1)
  [ "$mode" = percall ] && limit=$(floor "$n" "$probes")
  mode_flags "$mode"
  reset_totals
  load=$(load_now)
  INSPECTOR_BENCH_LOG=$base.log PATH=$bench_path "$measure" "$base.stats" -- \
    "${tool_paths[$k]}" --config "$dir/inventory.conf" --env bench --format json "${tool_flags[@]}" "${flags[@]}" \
    >"$base.json" 2>"$base.err" </dev/null
  accumulate "$base.stats"
  record_row "$n" "$label" "$r" "$(complete "$base.json" "$base.log")/$n" "$limit" "$load"
}

# complete REPORT LOG: how many nodes are complete, that is answered their
# RQLite probe (the JSON report's only checker) and were served all probes by
# the stand-in.
complete() {
  local rq served
  rq=$(rqlite_nodes "$1")
  served=$(served_all "$2")
  echo "$(( rq < served ? rq : served ))"
}

# rqlite_nodes REPORT: how many nodes answered their RQLite probe (passing
# rqlite.responsive in the JSON report, which follows the "Inspecting N
# nodes..." lines on standard output).
rqlite_nodes() {
  sed -n '/^{/,$p' "$1" |
    jq '[.checks[]? | select(.id == "rqlite.responsive" and .status == "pass") | .node] | unique | length' \
      2>/dev/null || echo 0
}

# deadline_nodes ERRORS: how many nodes the tool's standard error names as
# unreachable because the deadline passed ("Unreachable: HOST (P probe):
# deadline exceeded"); the JSON report does not say why a probe failed.
deadline_nodes() {
  awk '/^Unreachable: .*: deadline exceeded$/ && !seen[$2]++ { c++ } END { print c + 0 }' "$1"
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
  local n=$1 r=$2 dir=$3 label=$4 name=$5 k load
  shift 5
  local log=$dir/$name-$r.log
  reset_totals
  load=$(load_now)
  for ((k = 0; k < probes; k++)); do
    command_text "$k"
    INSPECTOR_BENCH_LOG=$log PATH=$bench_path "$measure" "$dir/$name-$r.$k.stats" -- \
      "$@" "$cmd_text" >"$dir/$name-$r.$k.out" 2>&1 </dev/null
    accumulate "$dir/$name-$r.$k.stats"
  done
  record_row "$n" "$label" "$r" "$(served_all "$log")/$n" "$(floor "$n" "$probes")" "$load"
}

# Every build in every mode first over one node: a stand-in that no longer
# answers what the tool sends would make every figure below meaningless.
dir=$work/check
write_inventory 1 "$dir"
for k in "${!tool_names[@]}"; do
  for mode in $modes; do
    mode_flags "$mode"
    INSPECTOR_BENCH_LOG=$dir/$mode.log PATH=$bench_path "${tool_paths[$k]}" --config "$dir/inventory.conf" \
      --env bench --format json "${tool_flags[@]}" "${flags[@]}" >"$dir/$mode.json" 2>"$dir/$mode.err" </dev/null ||
      true
    if [ "$(complete "$dir/$mode.json" "$dir/$mode.log")" -ne 1 ]; then
      echo "scale: the stand-in did not answer every probe of ${tool_names[$k]} ($mode); see $dir" >&2
      [ -z "$keep" ] && trap - EXIT
      exit 1
    fi
  done
done

for n in $sizes; do
  dir=$work/n$n
  write_inventory "$n" "$dir"
  for ((r = 1; r <= runs; r++)); do
    echo "scale: N=$n run $r/$runs" >&2
    # Every build in every mode, in reverse order on even runs, so that no
    # one of them always comes first after the pause.
    pairs=()
    for k in "${!tool_names[@]}"; do
      for mode in $modes; do
        if ((r % 2)); then pairs+=("$k $mode"); else pairs=("$k $mode" "${pairs[@]}"); fi
      done
    done
    for pair in "${pairs[@]}"; do
      read -r k mode <<<"$pair"
      run_tool "$n" "$r" "$dir" "$k" "$mode"
    done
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
# N=1000 under 64 with a 20 s timeout: how many answer by the deadline.

limits_out=$work/limits.txt
: >"$limits_out"
cases=("300 256" "1000 1024" "1000 64 --timeout 20s")
[ "$limits" = yes ] || cases=()
for case in "${cases[@]}"; do
  read -r n nofile extra <<<"$case"
  read -r -a extra_flags <<<"$extra"
  dir=$work/limit$n-$nofile
  write_inventory "$n" "$dir"
  for k in "${!tool_names[@]}"; do
    for mode in $modes; do
      label=${tool_names[$k]}:$mode
      base=$dir/$label
      echo "scale: N=$n under ulimit -n $nofile, $label" >&2
      mode_flags "$mode"
      (
        ulimit -n "$nofile"
        INSPECTOR_BENCH_LOG=$base.log PATH=$bench_path "$measure" "$base.stats" -- \
          "${tool_paths[$k]}" --config "$dir/inventory.conf" --env bench --format json "${tool_flags[@]}" \
          "${flags[@]}" "${extra_flags[@]}" >"$base.json" 2>"$base.err" </dev/null
      )
      . "$base.stats"
      printf '%6d %9d  %-18s %-14s %8.3f %8d %4d %9s %7d %8d\n' "$n" "$nofile" "$label" "${extra:--}" "$wall_s" \
        "$peak_fds" "$exit" "$(complete "$base.json" "$base.log")/$n" "$(rqlite_nodes "$base.json")" \
        "$(deadline_nodes "$base.err")" >>"$limits_out"
    done
  done
done

# ---- the report ----

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
for k in "${!tool_names[@]}"; do
  if [ "${tool_paths[$k]}" = "$build/cmd/inspector/inspector" ]; then
    echo "${tool_names[$k]}: built from this checkout, $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo "(no git)")"
  else
    echo "${tool_names[$k]}: ${tool_paths[$k]}"
  fi
done
echo "latency per call ${latency_ms} ms, CPU burnt per call ${cpu_ms} ms, ${probes} probes per node:"
echo "limit: one node's calls one after another, $(floor 1 1) s in one call per node (batch), $(floor 1 "$probes") s in"
echo "one call per probe (percall, peers), or all calls' CPU burn spread over the $cpus CPUs if that is more"
echo "best of $runs runs by wall time; others: CPUs kept busy by other work on the machine during the run,"
echo "on average; load: the 1-minute load average at the run's start"
echo
awk -F'\t' '
  {
    key = $1 "\t" $2
    if (!(key in best) || $4 < wall[key]) { best[key] = $0; wall[key] = $4 }
    walls[key] = walls[key] (walls[key] == "" ? "" : " ") sprintf("%.2f", $4)
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
  }
  END {
    printf "%6s  %-18s %8s %7s %7s %8s %9s %9s %9s %6s %7s %4s %-9s %6s %6s  %s\n", "N", "program", "wall s", "limit", \
      "ratio", "own CPU", "child CPU", "(helpers)", "peak RSS", "fds", "threads", "exit", "complete", "others", "load", \
      "walls of all runs"
    for (i = 1; i <= count; i++) {
      split(best[order[i]], f, "\t")
      others = (f[13] - f[5] - f[6]) / f[4]
      printf "%6d  %-18s %8.3f %7.3f %6.2fx %8.2f %9.2f %9.2f %5.0f MiB %6d %7d %4d %-9s %6.1f %6.1f  %s\n", f[1], f[2], \
        f[4], f[14], f[4] / f[14], f[5], f[6], f[12], f[7] / 1024, f[8], f[9], f[10], f[11], others < 0 ? 0 : others, \
        f[15], walls[order[i]]
    }
  }' "$results"

# ---- the spread over the runs ----

echo
echo "Over all runs: median (lowest-highest) of wall, of own + child CPU and of the whole machine's"
echo "busy CPU during the run (all seconds), and the range of the load at the runs' starts"
echo
awk -F'\t' '
  # Splits list into a, sorted as numbers (mawk has no asort); returns the count.
  function sorted(list, a,   k, i, j, v) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) {
      v = a[i] + 0
      for (j = i - 1; j >= 1 && a[j] + 0 > v; j--) a[j + 1] = a[j]
      a[j + 1] = v
    }
    return k
  }
  function median(list,   a, k) {
    k = sorted(list, a)
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  function range(list,   a, k) {
    k = sorted(list, a)
    return sprintf("%.2f-%.2f", a[1], a[k])
  }
  {
    key = $1 "\t" $2
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
    runs[key]++
    w[key] = w[key] " " $4
    c[key] = c[key] " " ($5 + $6)
    m[key] = m[key] " " $13
    l[key] = l[key] " " $15
  }
  END {
    printf "%6s  %-18s %4s %8s %-13s %8s %-13s %8s %-13s %s\n", "N", "program", "runs", "wall", "", "CPU", "", \
      "machine", "", "load"
    for (i = 1; i <= count; i++) {
      k = order[i]
      split(k, f, "\t")
      printf "%6d  %-18s %4d %8.3f %-13s %8.2f %-13s %8.2f %-13s %s\n", f[1], f[2], runs[k], median(w[k]), \
        "(" range(w[k]) ")", median(c[k]), "(" range(c[k]) ")", median(m[k]), "(" range(m[k]) ")", range(l[k])
    }
  }' "$results"

# ---- where the tool's time goes, from the stand-in's log of its best run ----

echo
echo "Where the tool's wall time goes (best run; seconds): start-up = fork to the first call;"
echo "skew = first call of the node that finished last, after the very first call; its chain ="
echo "its first call to its last answer = served (its calls inside the stand-in: CPU burn,"
echo "latency and answering) + gaps (between one answer and the next call's start: reaping,"
echo "parsing, spawning, exec; none in one call per node); tail = last answer to exit (checks,"
echo "report, exit). Also the largest skew of any node and the mean gap per call over all nodes."
echo
printf '%6s  %-18s %8s %9s %7s %7s %7s %7s %7s %9s %9s\n' N program wall start-up skew chain served gaps tail \
  "max skew" "mean gap"
for n in $sizes; do
  for k in "${!tool_names[@]}"; do
    for mode in $modes; do
      label=${tool_names[$k]}:$mode
      best=$(awk -F'\t' -v n="$n" -v p="$label" '$1 == n && $2 == p && (b == "" || $4 < w) { b = $3; w = $4 }
        END { print b }' "$results")
      [ -n "$best" ] || continue
      . "$work/n$n/$label-$best.stats"
      awk -v n="$n" -v p="$label" -v t0="$start_ns" -v t1="$end_ns" -v wall="$wall_s" '
        $2 ~ /[0-9]/ {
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
          printf "%6d  %-18s %8.3f %9.3f %7.3f %7.3f %7.3f %7.3f %7.3f %9.3f %9.4f\n", n, p, wall, (lo - t0) / 1e9, \
            (first[L] - lo) / 1e9, chain / 1e9, busy[L] / 1e9, (chain - busy[L]) / 1e9, (t1 - hi) / 1e9, \
            maxskew / 1e9, meangap / 1e9
        }' "$work/n$n/$label-$best.log"
    done
  done
done

if [ -s "$limits_out" ]; then
  echo
  echo "Under a low open-files limit (ulimit -n, soft and hard), the tool alone, one run each; rqlite ="
  echo "nodes whose RQLite probe answered (JSON report), deadline = nodes reported unreachable because"
  echo "the deadline passed (standard error):"
  printf '%6s %9s  %-18s %-14s %8s %8s %4s %9s %7s %8s\n' N "ulimit -n" program flags "wall s" fds exit complete \
    rqlite deadline
  cat "$limits_out"
fi
