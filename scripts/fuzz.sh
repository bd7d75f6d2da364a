#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UBSan) in build/fuzz
# and runs every target at the same time, each for SECONDS seconds (default
# 30), from its seeds in fuzz/corpus/<target> plus what earlier runs kept in
# build/fuzz/corpus/<target>. Fails on any finding (crash, broken property,
# leak, input slower than 10 s, more than 2 GiB): the input is left as
# build/fuzz/findings/<target>-*, the run's log as build/fuzz/logs/<target>.log.
#
# Usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: those declared
# in fuzz/CMakeLists.txt, without "_fuzz"; default all). FUZZ_BUILD_DIR picks
# another build directory than build/fuzz, e.g. for a long run beside CI's.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
dir=${FUZZ_BUILD_DIR:-build/fuzz}
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^inspector_fuzz_target(\([a-z_]*\)_fuzz .*/\1/p' fuzz/CMakeLists.txt)
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DINSPECTOR_WERROR=ON -DINSPECTOR_FUZZ=ON >/dev/null
cmake --build "$dir" --target fuzz_all

mkdir -p "$dir/logs" "$dir/findings"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  # The first directory receives new inputs; the seeds in the tree stay as they are.
  "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" \
    "$dir/corpus/$t" "fuzz/corpus/$t" >"$dir/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log=$dir/logs/$t.log
  if wait "${pids[$i]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'DONE *cov: [0-9]* ft: [0-9]*' "$log" | tail -1 | sed 's/DONE *//')
    echo "fuzz $t: ok, ${execs:-?} executions, ${cov:-no coverage line}"
  else
    echo "fuzz $t: FINDING (log: $log)" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit $status
