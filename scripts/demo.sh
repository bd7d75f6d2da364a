#!/usr/bin/env bash
# Builds the tool and runs it on a three-node cluster whose third node is a
# lagging follower, so the report shows a warning. As root the cluster is
# real (network namespaces with real sshd, reached through real ssh, sshpass
# and curl; see tests/cluster/README.md), brought up for the run and taken
# down after it; otherwise it is the node simulator (tests/sim). Prints the
# commands it runs. Extra arguments go to the tool, e.g.
# scripts/demo.sh --format json. To inspect a real cluster of your own:
#   build/release/cmd/inspector/inspector --config scripts/remote-nodes.conf --env devnet
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  echo "demo: real cluster: three network namespaces running real sshd, reached through real ssh, sshpass and curl"
  real=yes
else
  echo "demo: not root, so a simulated cluster (stand-in ssh and node tools from tests/sim) instead of a real one"
  real=no
fi

# Prints a command, then runs it; the line goes to the demo's own output
# even when the command's output is thrown away.
exec 3>&1
show() {
  printf '$ %s\n' "$*" >&3
  "$@"
}

bash scripts/install-deps.sh
show cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
show cmake --build build/release --target inspector >/dev/null
bin=build/release/cmd/inspector/inspector

if [ "$real" = yes ]; then
  state=""
  take_down() {
    if [ -n "$state" ]; then
      show tests/cluster/down "$state"
      state=""
    fi
  }
  trap take_down EXIT
  trap 'exit 130' INT TERM
  printf '$ %s\n' "tests/cluster/up 3 healthy healthy lagging"
  state=$(tests/cluster/up 3 healthy healthy lagging)
  status=0
  show tests/cluster/run-tool -d "$state" "$bin" --config "$state/inventory.conf" --env devnet "$@" || status=$?
  take_down
  exit "$status"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/inspector-demo-XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT TERM
cp -R tests/sim/clusters/healthy/hosts tests/sim/clusters/healthy/inventory.conf "$root/"
mkdir "$root/calls"
# Node 3 lags: its commit index is 50 ahead of what it has applied.
python3 tests/sim/lag.py "$root/hosts/192.0.2.13/status.json"
printf '$ %s\n' 'export PATH="$PWD/tests/sim/bin:$PATH"'
export PATH="$PWD/tests/sim/bin:$PATH"
status=0
show env INSPECTOR_SIM_ROOT="$root" "$bin" --config "$root/inventory.conf" --env devnet "$@" || status=$?
exit "$status"
