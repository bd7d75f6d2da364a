#!/usr/bin/env bash
# What the test command costs at one revision: clones REV (default HEAD) into a
# scratch directory and runs its `bash scripts/test.sh` there, passing ARGS
# (stage names, on revisions that take them), then prints the wall, user and
# system seconds of the whole run, the processes it waited for included. Not
# part of the tests; see docs/performance.md. Run it on a quiet machine, one
# revision after another.
#
#   bench/test-cost.sh [REV] [ARGS...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rev=$(git -C "$repo" rev-parse --verify "${1:-HEAD}^{commit}")
shift || true

work=$(mktemp -d "${TMPDIR:-/tmp}/inspector-test-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/src"
git -C "$work/src" checkout -q --detach "$rev"
# Dependencies first, so that their installation is not counted.
(cd "$work/src" && bash scripts/install-deps.sh >/dev/null)

log="$work/test.log"
TIMEFORMAT="%R %U %S"
if ! { time (cd "$work/src" && bash scripts/test.sh "$@" >"$log" 2>&1); } 2>"$work/time"; then
  tail -n 30 "$log" >&2
  echo "test-cost: the test command failed at $rev" >&2
  exit 1
fi
read -r wall user sys <"$work/time"
sed -n '/^== time per stage/,$p' "$log"
printf '%s %s: wall %s s, cpu %s s (user %s, system %s), %s cores\n' \
  "$(git -C "$work/src" rev-parse --short HEAD)" "${*:-all}" "$wall" \
  "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$user" "$sys" "$(nproc)"
