#!/usr/bin/env bash
# Logins and wall time with and without --multiplex over three real sshd
# nodes, each in a network namespace of its own (velmo-mx-N, 10.213.9.0/24,
# bridged to the root namespace at 10.213.9.1), each with a small RQLite API
# stand-in on its 127.0.0.1:5001 serving the simulator's healthy fixtures.
# Logins are counted from each sshd's log. Then the same with node 3's sshd
# stopped (SIGSTOP: connections are accepted, no banner ever comes).
#
# Needs root, iproute2, openssh-server, python3. Usage: bench/multiplex-sshd.sh [BINARY] [RUNS]
# Everything it starts is stopped by pid; namespaces, links and files are
# removed on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/cmd/inspector/inspector}")
runs=${2:-3}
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

measure() {  # label, flags...
  local label=$1; shift
  local times=() before=() after=()
  for i in 1 2 3; do before[i]=$(logins "$i"); done
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N); run "$@"; t1=$(date +%s.%N)
    times+=("$(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }")")
  done
  for i in 1 2 3; do after[i]=$(logins "$i"); done
  local sorted median
  sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  printf '%-34s median %6.2f s  (runs: %s) logins per run: node1 %s, node2 %s, node3 %s\n' \
    "$label" "$median" "$sorted" \
    "$(( (after[1] - before[1]) / runs ))" "$(( (after[2] - before[2]) / runs ))" \
    "$(( (after[3] - before[3]) / runs ))"
}

run  # first contact: host keys recorded, not measured
grep -q "passed, 0 failed" "$tmp/out" || { echo "first run not healthy:"; cat "$tmp/out"; }
measure "healthy, default" --timeout 30s
measure "healthy, --multiplex" --timeout 30s --multiplex
kill -STOP "$sshd3"
measure "node3 sshd stopped, default" --timeout 30s
measure "node3 sshd stopped, --multiplex" --timeout 30s --multiplex
kill -CONT "$sshd3"
