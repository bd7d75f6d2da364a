#!/usr/bin/env bash
# Installs what is missing, checks the format of the C++ lines the last commit
# changed, then builds and runs every test three times: a warnings-as-errors
# build at -O3, AddressSanitizer+UBSan, and ThreadSanitizer for the tests that
# spawn processes or run threads (it builds only those). Test binaries run in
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

# The C++ lines the last commit changed must read as clang-format-14 writes
# them under .clang-format. Only those lines: most of the tree predates the
# file. Without a parent commit (the first one, a shallow clone) there is
# nothing to check.
stage_format() {
  echo "== format: the C++ lines the last commit changed, as .clang-format has them"
  if ! git rev-parse -q --verify HEAD~1 >/dev/null 2>&1; then
    echo "no parent commit: nothing to check"
    return 0
  fi
  local file range start count differ=()
  while IFS= read -r file; do
    local lines=()
    # Each hunk's new side, "+START[,COUNT]"; a COUNT of 0 only deletes.
    while read -r range; do
      start=${range%,*} count=1
      [[ $range == *,* ]] && count=${range#*,}
      [ "$count" -eq 0 ] || lines+=("--lines=$start:$((start + count - 1))")
    done < <(git diff -U0 HEAD~1 HEAD -- "$file" | sed -nE 's/^@@ -[0-9,]+ \+([0-9,]+) @@.*/\1/p')
    [ ${#lines[@]} -gt 0 ] || continue
    git show "HEAD:$file" | clang-format-14 --dry-run --Werror --assume-filename="$file" "${lines[@]}" ||
      differ+=("$file")
  done < <(git diff --name-only --diff-filter=d HEAD~1 HEAD -- '*.cpp' '*.h')
  if [ ${#differ[@]} -gt 0 ]; then
    echo "format: the last commit's lines differ from .clang-format in:" >&2
    printf '  %s\n' "${differ[@]}" >&2
    echo "(git clang-format-14 HEAD~1 rewrites those lines in the working tree)" >&2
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
