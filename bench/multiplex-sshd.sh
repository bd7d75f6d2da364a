#!/usr/bin/env bash
# Logins and wall time with and without --multiplex over three real sshd
# nodes, each in a network namespace of its own (velmo-mx-N, 10.213.9.0/24,
# bridged to the root namespace at 10.213.9.1), each with a small RQLite API
# stand-in on its 127.0.0.1:5001 serving the simulator's healthy fixtures.
# Logins are counted from each sshd's log. Then the same with node 3's sshd
# stopped (SIGSTOP: connections are accepted, no banner ever comes).
#
# Needs root, iproute2, openssh-server, python3.
#   bench/multiplex-sshd.sh [BINARY] [RUNS]   (RUNS of the healthy pair, default 5;
#                                             the stopped-sshd pair runs once)
# Everything it starts is stopped by pid; namespaces, links and files are
# removed on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/cmd/inspector/inspector}")
runs=${2:-5}
[ "$(id -u)" -eq 0 ] || { echo "multiplex-sshd: needs root" >&2; exit 1; }
[ -x "$bin" ] || { echo "multiplex-sshd: no binary $bin" >&2; exit 1; }

tmp=$(mktemp -d /tmp/velmo-mx-bench.XXXXXX)
pids=()
made_run_sshd=no
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
  for i in 1 2 3; do ip netns del "velmo-mx-$i" 2>/dev/null || true; done
  ip link del velmo-mx-br 2>/dev/null || true
  rm -rf "$tmp"
  if [ "$made_run_sshd" = yes ]; then rmdir /run/sshd 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

# sshd's privilege separation directory, normally made by its service.
if [ ! -d /run/sshd ]; then mkdir -m 0755 /run/sshd; made_run_sshd=yes; fi

ip link add velmo-mx-br type bridge
ip addr add 10.213.9.1/24 dev velmo-mx-br
ip link set velmo-mx-br up

ssh-keygen -q -t ed25519 -N '' -f "$tmp/id_ed25519"
cp "$tmp/id_ed25519.pub" "$tmp/authorized_keys"
mkdir -p "$tmp/home"

fixtures=tests/sim/clusters/healthy/hosts
cat >"$tmp/rqlite.py" <<'EOF'
import http.server, os, sys
root = sys.argv[1]
files = {"/status": "status.json", "/nodes": "nodes.json", "/readyz": "readyz.txt", "/debug/vars": "debug.json"}
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = files.get(self.path.split("?")[0])
        path = os.path.join(root, name) if name else ""
        if not path or not os.path.exists(path):
            self.send_response(404); self.end_headers(); return
        body = open(path, "rb").read()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", 5001), H).serve_forever()
EOF

: >"$tmp/inventory.conf"
for i in 1 2 3; do
  ns=velmo-mx-$i addr=10.213.9.1$i node=$tmp/n$i
  mkdir -p "$node"
  ip netns add "$ns"
  ip link add "velmo-mx-${i}h" type veth peer name eth0 netns "$ns"
  ip link set "velmo-mx-${i}h" master velmo-mx-br up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ssh-keygen -q -t ed25519 -N '' -f "$node/host_key"
  cat >"$node/sshd_config" <<EOF
ListenAddress $addr
HostKey $node/host_key
PidFile $node/sshd.pid
AuthorizedKeysFile $tmp/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel VERBOSE
EOF
  ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$node/sshd_config" 2>"$node/sshd.log" &
  pids+=($!)
  ip netns exec "$ns" python3 "$tmp/rqlite.py" "$fixtures/192.0.2.1$i" &
  pids+=($!)
  role=node; [ "$i" -eq 1 ] && role=nameserver
  echo "devnet|root@$addr||$role|$tmp/id_ed25519" >>"$tmp/inventory.conf"
done
sshd3=${pids[4]}
for i in 1 2 3; do
  for _ in $(seq 100); do grep -q "Server listening" "$tmp/n$i/sshd.log" && break; sleep 0.05; done
done
sleep 0.5

logins() { grep -c "Accepted publickey" "$tmp/n$1/sshd.log" || true; }

# One run as root, with its own home (known_hosts) in a private mount namespace.
run() {
  unshare --mount sh -c 'mount --bind "$1" /root && shift && exec "$@"' sh "$tmp/home" \
    "$bin" --config "$tmp/inventory.conf" --env devnet "$@" >"$tmp/out" 2>&1 || true
}

# Runs both modes alternately, so that both meet the same load, and prints
# one line per mode: median wall time, every run, logins per node per run.
pair() {  # runs, label, flags...
  local runs=$1 label=$2; shift 2
  local -A times=() logins=()
  for _ in $(seq "$runs"); do
    for mode in default --multiplex; do
      local flags=("$@") before=() t0 t1
      [ "$mode" = default ] || flags+=(--multiplex)
      for i in 1 2 3; do before[i]=$(logins "$i"); done
      t0=$(date +%s.%N); run "${flags[@]}"; t1=$(date +%s.%N)
      times[$mode]+="$(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }") "
      local per=""
      for i in 1 2 3; do per+="$(( $(logins "$i") - before[i] ))/"; done
      logins[$mode]=${per%/}
    done
  done
  for mode in default --multiplex; do
    local median
    median=$(printf '%s\n' ${times[$mode]} | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    printf '%-22s %-12s median %6.2f s  runs: %s  logins (node1/2/3): %s\n' \
      "$label" "$mode" "$median" "${times[$mode]}" "${logins[$mode]}"
  done
}

run  # first contact: host keys recorded, not measured
grep -q "passed, 0 failed" "$tmp/out" || { echo "first run not healthy:"; cat "$tmp/out"; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
pair "$runs" "healthy" --timeout 30s
kill -STOP "$sshd3"
pair 1 "node3 sshd stopped" --timeout 30s
kill -CONT "$sshd3"
