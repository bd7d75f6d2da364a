#!/usr/bin/env bash
# Builds the tool and runs it against a simulated three-node cluster (stand-in
# ssh and node tools, no network needed). Extra arguments go to the tool,
# e.g. scripts/demo.sh --format json. To inspect a real cluster instead:
#   build/release/cmd/inspector/inspector --config scripts/remote-nodes.conf --env devnet
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target inspector >/dev/null
exec bash tests/sim/run-demo.sh build/release/cmd/inspector/inspector "$@"
