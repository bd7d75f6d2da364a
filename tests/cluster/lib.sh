# Sourced by up, down and set: names, addresses and helpers of the test
# cluster. Everything the cluster creates carries the prefix "velmo" and
# lives in 10.213.7.0/24, a range no other test of the project uses.

cluster_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$cluster_lib/../.." && pwd)
sim_dir="$repo/tests/sim"
. "$cluster_lib/pids.sh"

bridge=velmo-br0
bridge_addr=10.213.7.1
test_user=velmo-e2e
max_nodes=9

ns_name() { echo "velmo-n$1"; }           # network namespace of node I
host_if() { echo "velmo-n$1-h"; }         # veth end on the bridge
node_if() { echo "velmo-n$1-p"; }         # veth end inside the namespace
node_addr() { echo "10.213.7.$((10 + $1))"; }
node_dir() { echo "$state/n$1"; }         # needs $state
wg_addr() { echo "10.0.0.$1"; }           # node I's wg0 address
missing_peer() { echo $(($1 % nodes + 1)); }  # whose peer wg-peer-missing drops; needs $nodes
wg_port=51820
wg_keepalive=5                            # seconds: the first handshake comes at once

# The sh -c script that binds the directory in $0 over /var/run/wireguard
# (in a mount namespace of its own: see in_node) and runs its arguments.
bind_wg_dir='mount --bind "$0" /var/run/wireguard && exec "$@"'

# Runs a command in node I's network namespace and in a mount namespace of
# its own in which the node's STATE/nI/run-wireguard is /var/run/wireguard,
# the directory where wg and wireguard-go keep a userspace interface's
# control socket. The node's wireguard-go and sshd run the same way, so each
# node's wg (and its SSH sessions' wg) reaches that node's wg0 only.
in_node() {
  local i=$1
  shift
  ip netns exec "$(ns_name "$i")" unshare -m sh -c "$bind_wg_dir" "$(node_dir "$i")/run-wireguard" "$@"
}

die() {
  echo "cluster: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces, sshd, a test user)"
}

# The state directory of the cluster that is up, recorded as the bridge's alias.
state_of_running_cluster() {
  ip -d -o link show "$bridge" 2>/dev/null | sed -n 's/.* alias \([^ ]*\).*/\1/p'
}

# Stops the process whose id is in file $1 (see kill_pids) and removes the
# file.
stop_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if pid_alive "$pid"; then kill_pids "$pid"; fi
  rm -f "$file"
}

