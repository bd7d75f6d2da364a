#!/usr/bin/env bash
# Installs what is missing, checks the format of every C++ file, then builds
# and runs every test three times: a warnings-as-errors build at -O3,
# AddressSanitizer+UBSan, and ThreadSanitizer for the tests that spawn
# processes or run threads (it builds only those). Test binaries run in
# parallel. The warnings-as-errors build also runs the end-to-end tests over
# the real test cluster (tests/cluster), which need root: without it they are
# skipped, and under CI=true that skip fails the run; then it builds and
# checks the Debian package, and installs and tries it (root again, skipped
# alike). Last, a bounded fuzz run of every fuzz target (clang 14). Exits
# non-zero on any failure.
#
#   bash scripts/test.sh [STAGE...]
#
# runs the named stages only, in the order given (format, release, cluster,
# package, asan, tsan, fuzz; cluster needs release's build). Every run ends
# with each stage's wall and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(format release cluster package asan tsan fuzz)
stages=("${@:-${all_stages[@]}}")
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *) echo "test.sh: no stage \"$stage\" (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

jobs=$(nproc)

# configure_and_build DIR TARGET [cmake options...]
# Unity builds: each target's sources compiled as one, so the headers they
# share (GoogleTest, {fmt}, the JSON library) are parsed and instantiated once
# per target instead of once per file, a sixth to a quarter of each build.
configure_and_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSPECTOR_WERROR=ON \
    -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
  cmake --build "$dir" --target "$target"
}

# Every C++ file must read as clang-format-14 writes it under .clang-format.
stage_format() {
  echo "== format: every C++ file as .clang-format has it"
  local differ=()
  while IFS= read -r file; do
    clang-format-14 --dry-run --Werror --style=file "$file" 2>/dev/null || differ+=("$file")
  done < <(git ls-files '*.cpp' '*.h')
  if [ ${#differ[@]} -gt 0 ]; then
    echo "format: these files differ from .clang-format:" >&2
    printf '  %s\n' "${differ[@]}" >&2
    echo "(clang-format-14 -i FILE rewrites one; git clang-format-14 the staged lines)" >&2
    return 1
  fi
}

stage_release() {
  echo "== build (warnings as errors, -O3) and all tests"
  # CMake's Release flags, -O3 -DNDEBUG as the package has them (the later
  # -D wins): GCC warns about some code only at -O3. No -g: the tests need no
  # debug information, and it is about a third of this build's compile time.
  configure_and_build build/release all -DCMAKE_BUILD_TYPE=Release
  ctest --test-dir build/release --output-on-failure -j "$jobs"
}

stage_cluster() {
  echo "== real cluster: end-to-end tests over real sshd, ssh, sshpass and curl (needs root)"
  # The live scenarios' results, for the table of docs/report.md
  # (tests/cluster/live-table.py build/release/live-one-call.json build/release/live-per-probe.json).
  python3 tests/cluster/run-tests.py build/release/cmd/inspector/inspector \
    --live-table build/release/live-one-call.json
  echo "== real cluster again, every run with --multiplex=false: the same reports, one login per probe"
  python3 tests/cluster/run-tests.py build/release/cmd/inspector/inspector --tool-flag=--multiplex=false \
    --live-table build/release/live-per-probe.json
}

stage_package() {
  echo "== package: the tool alone without GoogleTest, cmake --install, cpack -G DEB, dpkg-deb and lintian checks, then installed and tried (needs root)"
  bash scripts/package.sh
}

stage_asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
  configure_and_build build/asan all -DINSPECTOR_SANITIZE=address
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
}

stage_tsan() {
  echo "== ThreadSanitizer: process, SSH, collection and end-to-end tests"
  configure_and_build build/tsan collection_tests -DINSPECTOR_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L collection --output-on-failure -j "$jobs"
}

stage_fuzz() {
  echo "== fuzz targets (clang, AddressSanitizer + UBSan): 30 s each, all at once"
  bash scripts/fuzz.sh 30
}

# Wall, user and system seconds of each stage, the processes it waited for
# included.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
TIMEFORMAT="%R %U %S"
for stage in "${stages[@]}"; do
  { time "stage_$stage" 2>&3; } 3>&2 2>>"$times_file"
  sed -i "\$s/^/$stage /" "$times_file"
done
echo "== time per stage (seconds)"
awk '{printf "%-8s wall %7.1f  cpu %7.1f  (user %.1f, system %.1f)\n", $1, $2, $3 + $4, $3, $4;
      w += $2; c += $3 + $4}
     END {printf "%-8s wall %7.1f  cpu %7.1f\n", "all", w, c}' "$times_file"
