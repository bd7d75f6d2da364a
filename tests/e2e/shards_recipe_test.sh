#!/usr/bin/env bash
# The GNU parallel recipe of docs/shards.md, run as written there over the
# simulator: six nodes (one down) in three shards collected at once (-j),
# then judged with --from. Its report and exit status must be those of one
# run over the whole environment, durations aside.
# Usage: shards_recipe_test.sh INSPECTOR SOURCE_ROOT
set -uo pipefail

INSPECTOR=$(realpath "$1")
root=$2
command -v parallel >/dev/null || { echo "FAIL: GNU parallel is not installed (scripts/install-deps.sh)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

recipe=$(awk '/^<!-- recipe: parallel -->$/ {on = 1; next}
              on && /^```sh$/ {body = 1; next}
              body && /^```$/ {exit}
              body {print}' "$root/docs/shards.md")
[ -n "$recipe" ] || { echo "FAIL: no recipe block after <!-- recipe: parallel --> in docs/shards.md"; exit 1; }

sim=$work/sim
mkdir -p "$sim"
cp -r "$root/tests/sim/clusters/healthy/hosts" "$sim/"
for n in 14 15 16; do cp -r "$sim/hosts/192.0.2.13" "$sim/hosts/192.0.2.$n"; done
touch "$sim/hosts/192.0.2.15/down"
{
  cat "$root/tests/sim/clusters/healthy/inventory.conf"
  for n in 14 15 16; do echo "devnet|root@192.0.2.$n||node|keys/k3"; done
} >"$sim/inventory.conf"
chmod 600 "$sim/inventory.conf"
export INSPECTOR_SIM_ROOT=$sim PATH=$root/tests/sim/bin:$PATH
export INSPECTOR CONFIG=$sim/inventory.conf ENV=devnet N=3

cd "$work" || exit 1
strip() { sed -E 's/ \([0-9]+\.[0-9]s\)$//'; }
"$INSPECTOR" --config "$CONFIG" --env "$ENV" >whole.out 2>whole.err
whole_status=$?
bash -c "$recipe" >recipe.out 2>recipe.err
recipe_status=$?

failures=0
for k in 0 1 2; do
  [ -f "shard-$k.json" ] || { echo "FAIL: the recipe left no shard-$k.json"; failures=$((failures + 1)); }
done
if ! diff <(strip <whole.out) <(strip <recipe.out); then
  echo "FAIL: the recipe's report differs from one run's (above; < one run, > the recipe)"
  failures=$((failures + 1))
fi
if [ "$recipe_status" -ne "$whole_status" ]; then
  echo "FAIL: the recipe exited $recipe_status, one run $whole_status"
  failures=$((failures + 1))
fi
if [ "$whole_status" -ne 1 ]; then
  echo "FAIL: one run exited $whole_status, not 1 for the node that is down"
  failures=$((failures + 1))
fi
if [ "$failures" -gt 0 ]; then
  echo "--- recipe's standard error:"; cat recipe.err
  exit 1
fi
echo "ok: the recipe judged 3 shards as one run"
