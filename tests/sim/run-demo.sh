#!/bin/sh
# Runs a built inspector against the simulated healthy devnet (three nodes,
# see tests/sim/README.md), without any real SSH:
#
#   tests/sim/run-demo.sh [path/to/inspector] [inspector flags...]
#
# The binary defaults to build/cmd/inspector/inspector; the first argument is
# taken as the binary when it names an executable file. The remaining
# arguments go to the tool after "--config <inventory> --env devnet", e.g.
# --format json or --subsystem rqlite. The tool's exit status is passed on.
set -u

sim=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$sim/../.." && pwd)

bin="$repo/build/cmd/inspector/inspector"
if [ $# -gt 0 ] && [ -f "$1" ] && [ -x "$1" ]; then
  bin=$1
  shift
fi
if [ ! -x "$bin" ]; then
  echo "run-demo: no inspector binary at $bin (build it first, or pass its path)" >&2
  exit 1
fi
case $bin in
  /*) ;;
  *) bin="$(pwd)/$bin" ;;
esac

root=$(mktemp -d "${TMPDIR:-/tmp}/inspector-demo-XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT TERM
cp -R "$sim/clusters/healthy/hosts" "$root/hosts"
cp "$sim/clusters/healthy/inventory.conf" "$root/inventory.conf"
mkdir "$root/calls"

INSPECTOR_SIM_ROOT=$root PATH="$sim/bin:$PATH" \
  "$bin" --config "$root/inventory.conf" --env devnet "$@"
