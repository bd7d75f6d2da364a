#!/usr/bin/env bash
# Benchmark over real sshd: N nodes, each in a network namespace of its own
# with a real sshd, the test cluster's RQLite API stand-in and the node
# simulator's systemctl/sudo/wg stand-ins (the test cluster runs real WireGuard;
# 200 wireguard-go processes would weigh on what is measured),
# then, for each N and in interleaved rounds:
#
#   floor          xargs -P N of one plain ssh per node running the tool's
#                  five probe commands joined by newlines (sshpass -e for the
#                  password nodes): one login and the probes' own work
#   inspector      the tool, default mode (one ssh call per node)
#   inspector-per-probe   the tool with --multiplex=false (one call per probe)
#   NAME, NAME-per-probe  the same two for each other build given with
#                  --also NAME=PATH, in the same rounds
#   floor-key, inspector-key   the same two with every node logged into by key
#   parallel-ssh, pdsh, clush  the floor's command sent to every node by key,
#                  fan-out N
#
# Logins: in the tool's inventory (and the floor) odd nodes log in by key and
# even ones by password, as in the test cluster; every node also accepts the
# key, which the "-key" rows and the peers use (they cannot answer password
# prompts non-interactively). Then, unless --no-failures, one node's sshd is
# hung (SIGSTOP) and another node's link is down, and the tool runs once in
# each mode at the largest N. Root only; not part of the tests.
#
#   bench/real-sshd.sh [--sizes "30 100 200"] [--rounds 3] [--timeout 120s]
#                      [--tool PATH] [--also NAME=PATH]... [--measure PATH]
#                      [--no-peers] [--no-failures]
#                      [--quiet-cpus 2] [--programs "LABEL..."] [--keep DIR]
#   bench/real-sshd.sh --report DIR     the tables again, from a kept DIR
#
# Before each run it waits (up to 30 s) until other work keeps fewer than
# --quiet-cpus CPUs busy. --tool and --measure name a built inspector and
# bench-measure (default: both built from this checkout in build/bench).
# --programs runs only the programs named (the labels above). Each --also
# adds another build of the tool, measured like the tool and compared with
# it run by run ("NAME / inspector" in the same-round ratios).
# --keep DIR keeps the results (header.txt, results.tsv, failures.tsv, the
# report) and every run's output, errors and figures there. Installs pssh,
# pdsh and clustershell with apt-get when missing. Everything it starts is
# stopped by process id and everything it makes is removed on every way out.
#
# Names: bridge velmo-bbr0 (10.213.8.1/24), node I namespace velmo-bI at
# 10.213.8.(10+I) with veth velmo-bI-h (bridge) / velmo-bI-p (node), login
# user velmo-bench; the test cluster's 10.213.7.0/24 is never touched.

# The stats files of bench-measure are sourced: wall_s, own_cpu_s and the rest.
# shellcheck disable=SC2154,SC1090
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/tests/cluster/pids.sh"  # pid_alive, kill_pids
sizes="30 100 200"
rounds=3
timeout=120s
tool=""
also_names=()
also_paths=()
measure=""
peers=yes
failures=yes
quiet_cpus=2
only_programs=""
keep=""
report_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --also) also_names+=("${2%%=*}"); also_paths+=("${2#*=}"); shift 2 ;;
    --measure) measure=$2; shift 2 ;;
    --no-peers) peers=no; shift ;;
    --no-failures) failures=no; shift ;;
    --keep) keep=$2; shift 2 ;;
    --quiet-cpus) quiet_cpus=$2; shift 2 ;;
    --programs) only_programs=$2; shift 2 ;;
    --report) report_dir=$2; shift 2 ;;
    *) echo "real-sshd: unknown argument $1 (see the comment at the top of $0)" >&2; exit 2 ;;
  esac
done

die() {
  echo "real-sshd: $*" >&2
  exit 1
}
say() { echo "real-sshd: $*" >&2; }

# print_report DIR: the tables, from DIR/header.txt, DIR/results.tsv and
# DIR/failures.tsv (as a run leaves them, or --keep keeps them).
print_report() {
  local dir=$1
  cat "$dir/header.txt"
  echo
  echo "logins: accepted logins in the sshd logs during a run, by key + by password (median of"
  echo "the runs); /node: the fewest-most of any node in any run. vs flr: median wall / median"
  echo "wall of the floor with the same logins (floor for the split rows, floor-key for the"
  echo "others). own: the program's own CPU (for the tool: its threads plus its spawn helpers);"
  echo "children: everything it started (ssh, sshpass), helpers excluded; nodes: every sshd,"
  echo "session, probe and stand-in on the nodes' side; total: the three together. others: CPUs"
  echo "kept busy by other work on the machine meanwhile, on average (all CPUs' busy time less"
  echo "own, children and nodes, over the wall time). CPU seconds and others are medians, RSS"
  echo "(the larger of the program's peak and its largest child's) the maximum; load: 1-minute"
  echo "load average at the start of a run (median; the previous runs' sessions count in it)."
  echo
  awk -F'\t' -v order="floor inspector inspector-per-probe floor-key inspector-key parallel-ssh pdsh clush" '
    function sorted(list, a,    n, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n
    }
    function median(list,    a, n) {
      n = sorted(list, a)
      if (n == 0) return "-"
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function minimum(list,    a) { return sorted(list, a) ? a[1] : "-" }
    function maximum(list,    a, n) { n = sorted(list, a); return n ? a[n] : "-" }
    function num(v, fmt) { return v == "-" ? "-" : sprintf(fmt, v) }
    {
      k = $1 SUBSEP $2
      if (!($1 in seen_n)) { seen_n[$1] = 1; sizes[++ns] = $1 }
      if (!($2 in seen_p)) { seen_p[$2] = 1; labels[++nl] = $2 }
      if ($3 > rounds) rounds = $3
      rw[$1, $2, $3] = $4
      wall[k] = wall[k] " " $4
      o = $5 + $7; c = $6 - $7
      own[k] = own[k] " " o
      child[k] = child[k] " " c
      if ($9 > rss[k]) rss[k] = $9
      if ($10 > ex[k]) ex[k] = $10
      if (!(k in cmin) || $11 < cmin[k]) cmin[k] = $11
      pk[k] = pk[k] " " $12; pw[k] = pw[k] " " $13
      if (!(k in lmin) || $14 < lmin[k]) lmin[k] = $14
      if ($15 > lmax[k]) lmax[k] = $15
      load[k] = load[k] " " $16
      if ($17 != "-") {
        nodes[k] = nodes[k] " " $17
        total[k] = total[k] " " (o + c + $17)
        x = ($8 - o - c - $17) / ($4 > 0 ? $4 : 1)
        others[k] = others[k] " " (x < 0 ? 0 : x)
      }
    }
    END {
      np = split(order, P, " ")
      # Other builds (--also) after the fixed programs, in the order they first ran.
      for (i = 1; i <= np; i++) fixed[P[i]] = 1
      ne = 0
      for (i = 1; i <= nl; i++) if (!(labels[i] in fixed)) { P[++np] = labels[i]; if (labels[i] !~ /-per-probe$/) E[++ne] = labels[i] }
      # sizes in increasing order
      for (i = 2; i <= ns; i++) { t = sizes[i]; for (j = i - 1; j >= 1 && sizes[j] + 0 > t + 0; j--) sizes[j + 1] = sizes[j]; sizes[j + 1] = t }
      printf "%4s  %-19s %-8s %5s %8s %7s %6s %6s %8s %6s %6s %6s %6s %7s %8s %4s %5s  %s\n", "N", "program", \
        "logins", "/node", "wall min", "median", "vs flr", "own", "children", "own/ch", "nodes", "total", \
        "others", "RSS", "answered", "exit", "load", "walls"
      for (s = 1; s <= ns; s++) {
        for (p = 1; p <= np; p++) {
          k = sizes[s] SUBSEP P[p]
          if (!(k in wall)) continue
          fk = sizes[s] SUBSEP ((P[p] ~ /key|parallel-ssh|pdsh|clush/) ? "floor-key" : "floor")
          vs = (fk in wall) ? sprintf("%.2fx", median(wall[k]) / median(wall[fk])) : "-"
          split(wall[k], w, " "); ws = ""
          for (i = 1; i in w; i++) ws = ws (i > 1 ? " " : "") sprintf("%.2f", w[i])
          mc = median(child[k]); mo = median(own[k])
          printf "%4d  %-19s %-8s %5s %8.3f %7.3f %6s %6.2f %8.2f %5.1f%% %6s %6s %6s %3.0f MiB %8s %4d %5.1f  %s\n", \
            sizes[s], P[p], median(pk[k]) "+" median(pw[k]), lmin[k] "-" lmax[k], minimum(wall[k]), \
            median(wall[k]), vs, mo, mc, (mc > 0 ? 100 * mo / mc : 0), num(median(nodes[k]), "%.2f"), \
            num(median(total[k]), "%.1f"), num(median(others[k]), "%.1f"), rss[k] / 1024, cmin[k] "/" sizes[s], \
            ex[k], median(load[k]), ws
        }
      }
      # Ratios of runs of the same round (minutes apart at most), so that a
      # change of the machine load between rounds cancels out.
      print ""
      print "Same-round ratios of wall times: median (fewest-most) over the rounds"
      for (s = 1; s <= ns; s++) {
        n = sizes[s]
        split("", lists)
        for (r = 1; r <= rounds; r++) {
          best = ""
          for (p = 1; p <= np; p++) {
            if (P[p] !~ /^(parallel-ssh|pdsh|clush)$/ || !((n, P[p], r) in rw)) continue
            if (best == "" || rw[n, P[p], r] < best) best = rw[n, P[p], r]
          }
          if ((n, "inspector", r) in rw && (n, "floor", r) in rw) lists[1] = lists[1] " " rw[n, "inspector", r] / rw[n, "floor", r]
          if ((n, "inspector-key", r) in rw && (n, "floor-key", r) in rw) lists[2] = lists[2] " " rw[n, "inspector-key", r] / rw[n, "floor-key", r]
          if (best != "" && (n, "inspector", r) in rw) lists[3] = lists[3] " " rw[n, "inspector", r] / best
          if (best != "" && (n, "inspector-key", r) in rw) lists[4] = lists[4] " " rw[n, "inspector-key", r] / best
          if ((n, "inspector-per-probe", r) in rw && (n, "inspector", r) in rw) lists[5] = lists[5] " " rw[n, "inspector-per-probe", r] / rw[n, "inspector", r]
        }
        split("inspector / floor|inspector-key / floor-key|inspector / fastest peer|inspector-key / fastest peer|per-probe / inspector", names, "|")
        for (e = 1; e <= ne; e++) {
          names[5 + 2 * e - 1] = E[e] " / inspector"
          names[5 + 2 * e] = E[e] "-per-probe / inspector-per-probe"
          for (r = 1; r <= rounds; r++) {
            if ((n, E[e], r) in rw && (n, "inspector", r) in rw) lists[5 + 2 * e - 1] = lists[5 + 2 * e - 1] " " rw[n, E[e], r] / rw[n, "inspector", r]
            if ((n, E[e] "-per-probe", r) in rw && (n, "inspector-per-probe", r) in rw) lists[5 + 2 * e] = lists[5 + 2 * e] " " rw[n, E[e] "-per-probe", r] / rw[n, "inspector-per-probe", r]
          }
        }
        line = sprintf("%4d ", n)
        for (i = 1; i <= 5 + 2 * ne; i++) {
          if (lists[i] == "") continue
          line = line sprintf("  %s %.2f (%.2f-%.2f)", names[i], median(lists[i]), minimum(lists[i]), maximum(lists[i]))
        }
        print line
      }
    }' "$dir/results.tsv"
  if [ -s "$dir/failures.tsv" ]; then
    echo
    echo "Node 1's sshd stopped (SIGSTOP), node 2's link down, one run each (split logins):"
    printf '%4s  %-24s %8s %8s %8s %8s %5s %9s\n' N program wall logins "own CPU" children exit answered
    awk -F'\t' '{ printf "%4d  %-24s %8.3f %8s %8.2f %8.2f %5d %9s\n", $1, $2, $4, $12 "+" $13, $5 + $7, $6 - $7, $10, \
      $11 "/" $1 }' "$dir/failures.tsv"
  fi
}
if [ -n "$report_dir" ]; then
  print_report "$report_dir"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces, sshd, a login user)"

bridge=velmo-bbr0
bridge_addr=10.213.8.1
user=velmo-bench
max_nodes=240
ns_name() { echo "velmo-b$1"; }
host_if() { echo "velmo-b$1-h"; }
node_if() { echo "velmo-b$1-p"; }
node_addr() { echo "10.213.8.$((10 + $1))"; }

nodes=0
for n in $sizes; do
  case $n in (*[!0-9]*|"") die "sizes must be numbers, not '$n'" ;; esac
  if [ "$n" -lt 1 ] || [ "$n" -gt "$max_nodes" ]; then die "sizes must be 1..$max_nodes"; fi
  [ "$n" -gt "$nodes" ] && nodes=$n
done
[ "$nodes" -ge 2 ] || die "the largest size must be at least 2 (nodes 1 and 2 show the tool's commands)"
case $rounds in (*[!0-9]*|""|0) die "--rounds must be a positive number" ;; esac
programs=(floor inspector inspector-per-probe floor-key inspector-key)
[ "$peers" = yes ] && programs+=(parallel-ssh pdsh clush)
for k in "${!also_names[@]}"; do
  name=${also_names[$k]} path=${also_paths[$k]}
  case $name in (*[!a-z0-9]*|"") die "--also wants NAME=PATH with NAME in [a-z0-9], not '$name'" ;; esac
  case " ${programs[*]} " in *" $name "*) die "--also: '$name' is already a program" ;; esac
  [ -x "$path" ] || die "--also: no tool at '$path'"
  case $path in /*) ;; *) also_paths[k]=$(pwd)/$path ;; esac
  programs+=("$name" "$name-per-probe")
done
if [ -n "$only_programs" ]; then
  for label in $only_programs; do
    case " ${programs[*]} " in
      *" $label "*) ;;
      *) die "--programs: unknown (or, with --no-peers, left out) program '$label'" ;;
    esac
  done
  read -r -a programs <<<"$only_programs"
fi

# ---- what the benchmark needs ----

for t in /usr/sbin/sshd ssh ssh-keygen sshpass curl /usr/bin/python3 ip useradd chpasswd setpriv xargs; do
  command -v "$t" >/dev/null || die "missing $t (run scripts/install-deps.sh)"
done
need=(jq)
[ "$peers" = yes ] && need+=(pssh pdsh clustershell)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
pssh_bin=""
if [ "$peers" = yes ]; then
  pssh_bin=$(command -v parallel-ssh || command -v pssh || true)
  if [ -z "$pssh_bin" ] || ! command -v pdsh >/dev/null || ! command -v clush >/dev/null; then
    die "parallel-ssh, pdsh or clush not found after installing"
  fi
fi

if [ -z "$tool" ] || [ -z "$measure" ]; then
  build=$repo/build/bench
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DINSPECTOR_BENCH=ON >/dev/null
  targets=()
  [ -z "$tool" ] && targets+=(inspector)
  [ -z "$measure" ] && targets+=(bench_measure)
  cmake --build "$build" -j "${BENCH_BUILD_JOBS:-6}" --target "${targets[@]}" >/dev/null
  [ -z "$tool" ] && tool=$build/cmd/inspector/inspector
  [ -z "$measure" ] && measure=$build/bench/bench-measure
fi
tool=$(realpath "$tool")
measure=$(realpath "$measure")
[ -x "$tool" ] || die "no tool at $tool"
[ -x "$measure" ] || die "no bench-measure at $measure"

# ---- taking everything down, on every way out ----

state=""
made_bridge=no
made_user=no
made_run_sshd=no
made_nodes=0
hung=""
cgroup=""
sshd_pids=()
rqlite_pids=()

teardown() {
  set +e
  trap '' INT TERM HUP
  [ -n "$hung" ] && kill -CONT "$hung" 2>/dev/null
  kill_pids "${sshd_pids[@]}" "${rqlite_pids[@]}"
  # What else runs in the namespaces (sessions and their commands), then
  # whatever the login user still runs: each by its process id.
  local i pids ns leftover=""
  pids=()
  for ((i = 1; i <= made_nodes; i++)); do
    ns=$(ns_name "$i")
    [ -e "/run/netns/$ns" ] && mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null)
  done
  if [ "$made_user" = yes ] && id "$user" >/dev/null 2>&1; then
    mapfile -t -O "${#pids[@]}" pids < <(pgrep -u "$user")
  fi
  kill_pids "${pids[@]}"
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    for i in $(seq 20); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
  fi
  for ((i = 1; i <= made_nodes; i++)); do
    ip link del "$(host_if "$i")" 2>/dev/null
    [ -e "/run/netns/$(ns_name "$i")" ] && ip netns del "$(ns_name "$i")"
  done
  [ "$made_bridge" = yes ] && ip link del "$bridge"
  if [ "$made_user" = yes ] && id "$user" >/dev/null 2>&1; then
    userdel "$user"
    getent group "$user" >/dev/null && groupdel "$user"
  fi
  # /run/sshd stays while the test cluster (velmo-br0) is up and may use it.
  if [ "$made_run_sshd" = yes ]; then
    if ip link show velmo-br0 >/dev/null 2>&1; then
      say "leaving /run/sshd to the test cluster that is up"
    else
      rmdir /run/sshd 2>/dev/null
    fi
  fi
  case $state in
    /tmp/velmo-rsb.*) rm -rf "$state" ;;
  esac
  for ((i = 1; i <= made_nodes; i++)); do
    [ -e "/run/netns/$(ns_name "$i")" ] && leftover+=" namespace $(ns_name "$i")"
    ip link show "$(host_if "$i")" >/dev/null 2>&1 && leftover+=" link $(host_if "$i")"
  done
  [ "$made_bridge" = yes ] && ip link show "$bridge" >/dev/null 2>&1 && leftover+=" link $bridge"
  [ "$made_user" = yes ] && id "$user" >/dev/null 2>&1 && leftover+=" user $user"
  [ -n "$state" ] && [ -e "$state" ] && leftover+=" directory $state"
  [ -n "$cgroup" ] && [ -d "$cgroup" ] && leftover+=" cgroup $cgroup"
  [ -z "$leftover" ] || say "left behind:$leftover"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- the nodes ----

# The bridge is the lock: only one run of this benchmark at a time.
if ! ip link add "$bridge" type bridge 2>/dev/null; then
  say "another run is up ($bridge exists)"
  exit 3
fi
made_bridge=yes
for ((i = 1; i <= nodes; i++)); do
  [ ! -e "/run/netns/$(ns_name "$i")" ] || die "namespace $(ns_name "$i") exists (left over?)"
done
id "$user" >/dev/null 2>&1 && die "user $user exists (left over?); remove it with userdel"

state=$(mktemp -d /tmp/velmo-rsb.XXXXXX)
chmod 755 "$state"
home=$state/home
work=$state/work
mkdir -p "$work"
if [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd
  made_run_sshd=yes
fi

say "setting up $nodes nodes in $state"
t_setup=$(date +%s.%N)
made_user=yes
useradd -M -d "$home" -s /bin/sh -U "$user"
password="velmo-$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')"
echo "$user:$password" | chpasswd
mkdir -m 700 "$home" "$home/.ssh" "$state/keys"
ssh-keygen -q -t ed25519 -N '' -C "$user" -f "$state/keys/id_ed25519"
key=$state/keys/id_ed25519
cp "$key.pub" "$state/authorized_keys"
chmod 644 "$state/authorized_keys"
cp "$repo/tests/cluster/rqlite-standin.py" "$state/"
# The node stand-ins find their node's fixture through INSPECTOR_SIM_NODE,
# so every node's sessions can share one copy.
mkdir "$state/bin"
for t in systemctl sudo wg lib.sh; do cp "$repo/tests/sim/node/$t" "$state/bin/$t"; done
chmod 755 "$state/bin" "$state/bin/systemctl" "$state/bin/sudo" "$state/bin/wg"
chmod 644 "$state/bin/lib.sh"

# Fixtures: the simulator's healthy hosts in node order with this network's
# addresses; nodes beyond its three voters answer as non-voting members
# (as tests/cluster/up makes them).
/usr/bin/python3 - "$repo/tests/sim/clusters/healthy/hosts" "$state" "$nodes" <<'PY'
import json, os, re, shutil, sys
src, state, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
hosts = sorted(os.listdir(src), key=lambda h: int(h.split(".")[3]))
def rewrite(path):
    with open(path, "rb") as f:
        data = f.read()
    new = re.sub(rb"192\.0\.2\.1([0-9])", rb"10.213.8.1\1", data)
    if new != data:
        with open(path, "wb") as f:
            f.write(new)
for i in range(1, count + 1):
    fixture = os.path.join(state, "n%d" % i, "fixture")
    src_index = min(i, len(hosts))
    shutil.copytree(os.path.join(src, hosts[src_index - 1]), fixture)
    for extra in ("password", "key"):
        if os.path.exists(os.path.join(fixture, extra)):
            os.remove(os.path.join(fixture, extra))
    for root, _, files in os.walk(fixture):
        for name in files:
            rewrite(os.path.join(root, name))
    if i > src_index:
        addr = "10.213.8.%d" % (10 + i)
        with open(os.path.join(fixture, "status.json")) as f:
            status = json.load(f)
        store = status["store"]
        store["node_id"] = "node%d" % i
        store["addr"] = addr + ":5002"
        store["raft"]["voter"] = False
        status["cluster"]["addr"] = addr + ":5002"
        status["cluster"]["api_addr"] = addr + ":5001"
        with open(os.path.join(fixture, "status.json"), "w") as f:
            json.dump(status, f, separators=(",", ":"))
        with open(os.path.join(state, "n1", "fixture", "nodes.json")) as f:
            peers = json.load(f)
        peers["node%d" % i] = {"id": "node%d" % i, "api_addr": "http://%s:5001" % addr,
                               "addr": addr + ":5002", "version": "v8.43.4", "voter": False,
                               "reachable": True, "leader": False, "time": 1.9e-07, "time_s": "190ns"}
        with open(os.path.join(fixture, "nodes.json"), "w") as f:
            json.dump(peers, f, separators=(",", ":"))
PY
chmod -R a+rX "$state"/n*/fixture

for ((i = 1; i <= nodes; i++)); do
  dir=$state/n$i
  cat >"$dir/sshd_config" <<EOF
Port 22
ListenAddress $(node_addr "$i")
AddressFamily inet
HostKey $dir/hostkey
PidFile none
AuthorizedKeysFile $state/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitEmptyPasswords no
UsePAM no
PermitRootLogin no
AllowUsers $user
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowAgentForwarding no
AllowTcpForwarding no
MaxStartups 200
MaxSessions 64
LogLevel VERBOSE
SetEnv PATH=$state/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin INSPECTOR_SIM_NODE=$dir/fixture
EOF
  : >"$dir/sshd.log"
  : >"$dir/rqlite.log"
done
seq "$nodes" | xargs -P "$(nproc)" -I{} ssh-keygen -q -t ed25519 -N '' -C "velmo-b{}" -f "$state/n{}/hostkey"
/usr/sbin/sshd -t -f "$state/n1/sshd_config"
# Host keys known in advance: no run pays for (or races over) first contact.
for ((i = 1; i <= nodes; i++)); do
  read -r kt kb _ <"$state/n$i/hostkey.pub"
  echo "$(node_addr "$i") $kt $kb"
done >"$home/.ssh/known_hosts"

# The network: one batch for the host side, one per namespace. A fixed
# neighbour entry per node, so that with a node's link down packets to it
# vanish instead of failing fast on address resolution.
ip addr add "$bridge_addr/24" dev "$bridge"
ip link set "$bridge" up
mac() { printf '02:76:6d:08:%02x:%02x' "$1" "$2"; }
made_nodes=$nodes
{
  for ((i = 1; i <= nodes; i++)); do
    echo "netns add $(ns_name "$i")"
  done
} | ip -b -
{
  for ((i = 1; i <= nodes; i++)); do
    echo "link add $(host_if "$i") address $(mac 1 "$i") type veth peer name $(node_if "$i") address $(mac 2 "$i") netns $(ns_name "$i")"
    echo "link set $(host_if "$i") master $bridge up"
    echo "neigh replace $(node_addr "$i") lladdr $(mac 2 "$i") dev $bridge nud permanent"
  done
} | ip -b -
for ((i = 1; i <= nodes; i++)); do
  ip -n "$(ns_name "$i")" -b - <<EOF
link set lo up
addr add $(node_addr "$i")/24 dev $(node_if "$i")
link set $(node_if "$i") up
link add wg0 type veth peer name velmo-wgp
addr add 10.0.0.$i/24 dev wg0
link set velmo-wgp up
link set wg0 up
EOF
done

chown -R "$user:$user" "$home" "$state/keys"

# Every node's RQLite stand-in and sshd at once; then wait for all of them.
for ((i = 1; i <= nodes; i++)); do
  dir=$state/n$i
  ip netns exec "$(ns_name "$i")" /usr/bin/python3 "$state/rqlite-standin.py" "$dir/fixture" \
    </dev/null >>"$dir/rqlite.log" 2>&1 &
  rqlite_pids[i]=$!
  # -D: stays in the foreground, so that $! is the listener; -e: log to the file.
  ip netns exec "$(ns_name "$i")" /usr/sbin/sshd -D -e -f "$dir/sshd_config" \
    </dev/null >>"$dir/sshd.log" 2>&1 &
  sshd_pids[i]=$!
done
sshd_logs=() rqlite_logs=()
for ((i = 1; i <= nodes; i++)); do
  sshd_logs+=("$state/n$i/sshd.log")
  rqlite_logs+=("$state/n$i/rqlite.log")
done
for t in $(seq 600); do
  waiting=$({ grep -L 'Server listening on' "${sshd_logs[@]}" || true
              grep -L 'listening on 127.0.0.1:5001' "${rqlite_logs[@]}" || true; } | wc -l)
  [ "$waiting" -eq 0 ] && break
  [ "$t" -lt 600 ] || die "$waiting sshd or RQLite stand-ins did not start (see $state/n*/*.log)"
  for ((i = 1; i <= nodes; i++)); do
    pid_alive "${sshd_pids[i]}" || die "node $i: sshd ended (see $state/n$i/sshd.log)"
    pid_alive "${rqlite_pids[i]}" || die "node $i: the RQLite stand-in ended (see $state/n$i/rqlite.log)"
  done
  sleep 0.1
done
# The nodes' side in one control group, to account for its CPU time:
# every listener, and so every session and command forked from them.
# Without a usable cpuacct (v1) or cpu.stat (v2) the column shows "-".
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroup=/sys/fs/cgroup/velmo-bench-nodes
elif [ -d /sys/fs/cgroup/cpuacct ]; then
  cgroup=/sys/fs/cgroup/cpuacct/velmo-bench-nodes
fi
if [ -n "$cgroup" ] && mkdir "$cgroup" 2>/dev/null; then
  for pid in "${sshd_pids[@]}" "${rqlite_pids[@]}"; do echo "$pid" >"$cgroup/cgroup.procs"; done
else
  say "no control group for the nodes' CPU time"
  cgroup=""
fi
# CPU nanoseconds used so far by the nodes' side, or "-".
nodes_cpu_ns() {
  if [ -z "$cgroup" ]; then
    echo -
  elif [ -f "$cgroup/cpuacct.usage" ]; then
    cat "$cgroup/cpuacct.usage"
  else
    awk '$1 == "usage_usec" { printf "%d000\n", $2 }' "$cgroup/cpu.stat"
  fi
}
say "$nodes nodes up in $(awk -v a="$t_setup" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

# ---- inventories, host lists and the probe commands ----

install -m 755 "$tool" "$state/inspector"
for k in "${!also_names[@]}"; do install -m 755 "${also_paths[$k]}" "$state/also-${also_names[$k]}"; done
for n in $sizes; do
  {
    for ((i = 1; i <= n; i++)); do
      if [ $((i % 2)) -eq 1 ]; then
        echo "bench|$user@$(node_addr "$i")||node|$key"
      else
        echo "bench|$user@$(node_addr "$i")|$password|node"
      fi
    done
  } >"$work/inventory-$n.conf"
  for ((i = 1; i <= n; i++)); do echo "bench|$user@$(node_addr "$i")||node|$key"; done \
    >"$work/inventory-key-$n.conf"
  for ((i = 1; i <= n; i++)); do node_addr "$i"; done >"$work/hosts-$n"
done
chown -R "$user:$user" "$work"
chmod 600 "$work"/inventory-*.conf

as_user=(setpriv --reuid "$user" --regid "$user" --init-groups)
user_env=(HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 USER="$user" LOGNAME="$user")

# The probe commands and the ssh options, exactly as the tool sends them:
# one run with one call per probe over node 1 (by key) and node 2 (by
# password, through sshpass) through an ssh that records its arguments and
# then is the real one.
rec=$state/record
mkdir -p "$rec/bin" "$rec/calls"
cat >"$rec/bin/ssh" <<EOF
#!/bin/sh
d=$rec/calls/\$(date +%s%N)-\$\$
mkdir "\$d" && printf '%s\0' "\$@" >"\$d/argv"
exec /usr/bin/ssh "\$@"
EOF
chmod 755 "$rec/bin" "$rec/bin/ssh"
chown "$user:$user" "$rec/calls"
(cd "$home" && env -i "${user_env[@]}" PATH="$rec/bin:/usr/bin:/bin" "${as_user[@]}" "$state/inspector" \
  --config "$work/inventory-$nodes.conf" --env bench --hosts "$(node_addr 1),$(node_addr 2)" \
  --multiplex=false --format json --timeout "$timeout" >"$work/record.json" 2>&1) || true
probe_cmds=()
pw_cmds=()
key_opts=()
pw_opts=()
for call in "$rec"/calls/*/; do
  mapfile -d '' args <"$call/argv"
  case ${args[-2]} in
    "$user@$(node_addr 1)") probe_cmds+=("${args[-1]}"); key_opts=("${args[@]:0:${#args[@]}-2}") ;;
    "$user@$(node_addr 2)") pw_cmds+=("${args[-1]}"); pw_opts=("${args[@]:0:${#args[@]}-2}") ;;
  esac
done
if [ ${#probe_cmds[@]} -ne 5 ] || [ ${#pw_cmds[@]} -ne 5 ]; then
  die "expected 5 probe calls to each of nodes 1 and 2, recorded ${#probe_cmds[@]} and ${#pw_cmds[@]} (see $work/record.json)"
fi
[ "$(printf '%s\n' "${probe_cmds[@]}")" = "$(printf '%s\n' "${pw_cmds[@]}")" ] ||
  die "the tool sent other probe commands to node 2 than to node 1"
floor_cmd=$(printf '%s\n' "${probe_cmds[@]}")
printf '%s' "$floor_cmd" >"$work/floor-command.sh"
printf '%s\n' "key: ssh ${key_opts[*]} TARGET COMMAND" "password: sshpass -e ssh ${pw_opts[*]} TARGET COMMAND" \
  >"$work/ssh-options.txt"

# The floor's arguments: one ssh (or sshpass -e ssh) argument vector per
# node with the tool's own options, without the program's name (xargs is
# given that), NUL-separated for xargs -0.
key_argv() { argv=("${key_opts[@]}" "$user@$1" "$floor_cmd"); }
pw_argv() { argv=(-e ssh "${pw_opts[@]}" "$user@$1" "$floor_cmd"); }
key_argv x; key_argc=${#argv[@]}
pw_argv x; pw_argc=${#argv[@]}
for n in $sizes; do
  : >"$work/floor-key-$n.args"
  : >"$work/floor-pw-$n.args"
  : >"$work/floor-allkey-$n.args"
  for ((i = 1; i <= n; i++)); do
    key_argv "$(node_addr "$i")"
    printf '%s\0' "${argv[@]}" >>"$work/floor-allkey-$n.args"
    if [ $((i % 2)) -eq 1 ]; then
      printf '%s\0' "${argv[@]}" >>"$work/floor-key-$n.args"
    else
      pw_argv "$(node_addr "$i")"
      printf '%s\0' "${argv[@]}" >>"$work/floor-pw-$n.args"
    fi
  done
done
chown "$user:$user" "$work"/*.args

# ---- measured runs ----

# login_counts N FILE: per node 1..N, "publickey password" logins so far.
login_counts() {
  local n=$1 out=$2
  paste -d' ' <(grep -Hc "Accepted publickey for $user " "${sshd_logs[@]:0:n}" | cut -d: -f2) \
    <(grep -Hc "Accepted password for $user " "${sshd_logs[@]:0:n}" | cut -d: -f2) >"$out"
}

# Waits (up to 10 s) until the login user runs nothing: the previous run's
# sessions have ended on every node.
wait_quiet() {
  local t
  for t in $(seq 100); do
    pgrep -u "$user" >/dev/null || return 0
    sleep 0.1
  done
  say "processes of $user still running before a run: $(pgrep -u "$user" | wc -l)"
}

# Busy CPUs of the whole machine over one second.
busy_cpus() {
  local a b
  read -r -a a </proc/stat
  sleep 1
  read -r -a b </proc/stat
  awk -v a="${a[*]}" -v b="${b[*]}" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    for (i = 2; i <= 9; i++) if (i != 5 && i != 6) busy += y[i] - x[i]
    printf "%.1f", busy / hz }'
}

# Before a run: up to 30 s for the rest of the machine to keep fewer than
# --quiet-cpus CPUs busy (the previous run has ended by then), so that
# bursts of other work on a shared machine hit fewer runs.
wait_machine() {
  local t
  for t in $(seq 30); do
    awk -v b="$(busy_cpus)" -v q="$quiet_cpus" 'BEGIN { exit !(b < q) }' && return 0
  done
  say "still more than $quiet_cpus CPUs busy with other work after 30 s; running anyway"
}

# Nodes answered in a run, from its output: the tool's JSON report (nodes
# whose RQLite probe passed), or the host probe's "UP:" line with its date,
# once per node.
complete_tool() {
  sed -n '/^{/,$p' "$1" |
    jq '[.checks[]? | select(.id == "rqlite.responsive" and .status == "pass") | .node] | unique | length' \
      2>/dev/null || echo 0
}
complete_up() { grep -oE 'UP:[0-9]{4}-[0-9]{2}-[0-9]{2}' "$1" | wc -l; }

results=$work/results.tsv
: >"$results"
failures_tsv=$work/failures.tsv
: >"$failures_tsv"

# run_one FILE N LABEL ROUND ENV... -- PROGRAM ARGS...: one measured run as
# the login user, with ENV added to its environment; one row in FILE:
# N label round wall own child helper machine rss exit complete pk pw min max load1 nodes-CPU
run_one() {
  local file=$1 n=$2 label=$3 round=$4
  shift 4
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  local base=$work/run-$n-$label-$round
  wait_quiet
  wait_machine
  # The test cluster's down removes /run/sshd when its up made it.
  if [ ! -d /run/sshd ]; then
    mkdir -m 755 /run/sshd
    made_run_sshd=yes
  fi
  login_counts "$n" "$base.before"
  local load cpu0 cpu1 nodes_cpu=-
  load=$(cut -d' ' -f1 /proc/loadavg)
  cpu0=$(nodes_cpu_ns)
  (cd "$home" && "$measure" "$base.stats" -- env -i "${user_env[@]}" "${env[@]}" "${as_user[@]}" "$@" \
    >"$base.out" 2>"$base.err" </dev/null) || true
  # The nodes' figures once their sessions have ended.
  wait_quiet
  cpu1=$(nodes_cpu_ns)
  [ "$cpu0" = - ] || nodes_cpu=$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
  login_counts "$n" "$base.after"
  local complete logins
  case $label in
    floor* | parallel-ssh | pdsh | clush) complete=$(complete_up "$base.out") ;;
    *) complete=$(complete_tool "$base.out") ;;
  esac
  logins=$(paste -d' ' "$base.before" "$base.after" | awk '
    { pk = $3 - $1; pw = $4 - $2; t = pk + pw; P += pk; W += pw
      if (NR == 1 || t < lo) lo = t; if (t > hi) hi = t }
    END { printf "%d\t%d\t%d\t%d", P, W, lo, hi }')
  . "$base.stats"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$label" "$round" "$wall_s" "$own_cpu_s" \
    "$child_cpu_s" "$helper_cpu_s" "$machine_cpu_s" "$maxrss_kib" "$exit" "$complete" "$logins" "$load" \
    "$nodes_cpu" >>"$file"
  say "N=$n round $round $label: ${wall_s} s, exit $exit, $complete/$n answered"
}

# run_program N LABEL ROUND: one run of the program LABEL over nodes 1..N.
run_program() {
  local n=$1 label=$2 round=$3 nk=$(( ($1 + 1) / 2 ))
  local np=$(( n - nk ))
  local tool_args=(--env bench --format json --timeout "$timeout")
  case $label in
    floor)
      # shellcheck disable=SC2016
      run_one "$results" "$n" "$label" "$round" SSHPASS="$password" -- /bin/bash -c \
        'xargs -0 -n "$1" -P "$2" ssh <"$3" & k=$!; s=0
         if [ "$5" -gt 0 ]; then xargs -0 -n "$4" -P "$5" sshpass <"$6" || s=$?; fi
         wait "$k" || s=$?; exit "$s"' \
        floor "$key_argc" "$nk" "$work/floor-key-$n.args" "$pw_argc" "$np" "$work/floor-pw-$n.args" ;;
    floor-key)
      run_one "$results" "$n" "$label" "$round" -- \
        xargs -0 -n "$key_argc" -P "$n" -a "$work/floor-allkey-$n.args" ssh ;;
    inspector)
      run_one "$results" "$n" "$label" "$round" -- "$state/inspector" --config "$work/inventory-$n.conf" "${tool_args[@]}" ;;
    inspector-per-probe)
      run_one "$results" "$n" "$label" "$round" -- "$state/inspector" --config "$work/inventory-$n.conf" "${tool_args[@]}" \
        --multiplex=false ;;
    inspector-key)
      run_one "$results" "$n" "$label" "$round" -- "$state/inspector" --config "$work/inventory-key-$n.conf" "${tool_args[@]}" ;;
    parallel-ssh)
      run_one "$results" "$n" "$label" "$round" -- "$pssh_bin" -h "$work/hosts-$n" -l "$user" -p "$n" -t 120 -i \
        -x "-i $key" -O StrictHostKeyChecking=accept-new -O BatchMode=yes -O ConnectTimeout=10 "$floor_cmd" ;;
    pdsh)
      run_one "$results" "$n" "$label" "$round" \
        PDSH_SSH_ARGS_APPEND="-i $key -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o ConnectTimeout=10" -- \
        pdsh -R ssh -f "$n" -w "^$work/hosts-$n" -l "$user" "$floor_cmd" ;;
    clush)
      run_one "$results" "$n" "$label" "$round" -- clush --hostfile "$work/hosts-$n" -l "$user" -f "$n" -t 10 -u 120 \
        -o "-i $key -o StrictHostKeyChecking=accept-new -o BatchMode=yes" --nostdin "$floor_cmd" ;;
    *-per-probe)
      run_one "$results" "$n" "$label" "$round" -- "$state/also-${label%-per-probe}" \
        --config "$work/inventory-$n.conf" "${tool_args[@]}" --multiplex=false ;;
    *)
      run_one "$results" "$n" "$label" "$round" -- "$state/also-$label" --config "$work/inventory-$n.conf" "${tool_args[@]}" ;;
  esac
}

# One unrecorded round at the smallest size: page cache, first starts.
warm=${sizes%% *}
say "warm-up round over $warm nodes"
for label in "${programs[@]}"; do run_program "$warm" "$label" 0 >/dev/null 2>&1; done
: >"$results"

t_start=$(date +%s)
# Interleaved: every round runs every size and program, the programs' order
# rotated by one place each round.
count=${#programs[@]}
for ((r = 1; r <= rounds; r++)); do
  for n in $sizes; do
    for ((k = 0; k < count; k++)); do
      run_program "$n" "${programs[$(( (k + r - 1) % count ))]}" "$r"
    done
  done
done

# ---- one node's sshd hung, another's link down ----

if [ "$failures" = yes ]; then
  n=$nodes
  say "failure runs over $n nodes: node 1's sshd stopped, node 2's link down"
  run_one "$failures_tsv" "$n" inspector-all-healthy fail -- "$state/inspector" \
    --config "$work/inventory-$n.conf" --env bench --format json --timeout "$timeout"
  hung=${sshd_pids[1]}
  kill -STOP "$hung"
  ip -n "$(ns_name 2)" link set "$(node_if 2)" down
  run_one "$failures_tsv" "$n" inspector fail -- "$state/inspector" \
    --config "$work/inventory-$n.conf" --env bench --format json --timeout "$timeout"
  run_one "$failures_tsv" "$n" inspector-per-probe fail -- "$state/inspector" \
    --config "$work/inventory-$n.conf" --env bench --format json --timeout "$timeout" --multiplex=false
  kill -CONT "$hung"
  hung=""
  ip -n "$(ns_name 2)" link set "$(node_if 2)" up
fi

# ---- the report ----

{
  echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
  echo "OpenSSH: $(ssh -V 2>&1); sshd $(dpkg-query -W -f='${Version}' openssh-server 2>/dev/null); sshpass $(dpkg-query -W -f='${Version}' sshpass 2>/dev/null)"
  if [ "$peers" = yes ]; then
    echo "peers: pssh $(dpkg-query -W -f='${Version}' pssh), pdsh $(dpkg-query -W -f='${Version}' pdsh), clustershell $(dpkg-query -W -f='${Version}' clustershell)"
  fi
  echo "tool: $tool ($("$tool" --version 2>&1 | head -1))"
  echo "probes: the tool's five per node, $(printf '%s' "$floor_cmd" | wc -c) bytes joined; --timeout $timeout"
  sed 's/^/ssh options of the tool, /' "$work/ssh-options.txt"
  echo "rounds: $rounds, interleaved, $(date -u -d "@$t_start" +'%F %H:%M') to $(date -u +'%H:%M') UTC; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "logins: split = odd nodes by key, even by password (sshpass -e); key = every node by key"
} >"$work/header.txt"
print_report "$work" | tee "$work/report.txt"
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work/header.txt" "$results" "$failures_tsv" "$work/report.txt" "$work/floor-command.sh" \
    "$work/ssh-options.txt" "$work"/run-* "$keep/"
fi
