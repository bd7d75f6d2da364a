#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# a warnings-as-errors build, AddressSanitizer+UBSan, and ThreadSanitizer for
# the tests that spawn processes or run threads; last, a bounded fuzz run of
# every fuzz target (clang 14). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSPECTOR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
}

echo "== build (warnings as errors) and all tests"
configure_and_build build/release
ctest --test-dir build/release --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
configure_and_build build/asan -DINSPECTOR_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure

echo "== ThreadSanitizer: process, SSH, collection and end-to-end tests"
configure_and_build build/tsan -DINSPECTOR_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L collection --output-on-failure

echo "== fuzz targets (clang, AddressSanitizer + UBSan): 30 s each, all at once"
bash scripts/fuzz.sh 30
