#!/usr/bin/env bash
# Measures a whole run over N simulated nodes (default 300) with the node
# simulator: wall time, CPU time and peak memory of the tool, and whether
# every node answered (needs /usr/bin/time, Debian package time). Not part
# of the tests; run by hand:
#   bench/collect-scale.sh [N] [path/to/inspector] [extra flags...]
# (--multiplex=false among the flags: one ssh call per probe instead of one
# per node)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-300}
bin=${2:-$repo/build/release/cmd/inspector/inspector}
shift $(( $# > 2 ? 2 : $# ))
[ -x "$bin" ] || { echo "collect-scale: no inspector at $bin" >&2; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/inspector-bench-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/hosts" "$root/calls"
for i in $(seq 1 "$n"); do
  host="10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256))"
  cp -R "$repo/tests/sim/clusters/healthy/hosts/192.0.2.13" "$root/hosts/$host"
  echo "bench|root@$host||node|keys/k" >>"$root/inventory.conf"
done

set +e
INSPECTOR_SIM_ROOT=$root PATH="$repo/tests/sim/bin:$PATH" /usr/bin/time -f '%e s wall, %U s user, %S s sys, %M KiB peak' \
  "$bin" --config "$root/inventory.conf" --env bench --format json "$@" >"$root/report.json" 2>"$root/stderr"
status=$?
set -e
unanswered=$(grep -c 'curl localhost:5001/status failed' "$root/report.json" || true)
echo "nodes=$n exit=$status unanswered=$unanswered"
tail -n 1 "$root/stderr"
