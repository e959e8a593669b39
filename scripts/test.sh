#!/usr/bin/env bash
# The whole test suite: installs what is missing, then configures, builds and
# runs every test with CTest twice, once in a normal build (the library built
# without exceptions, which proves it throws none) and once under
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks checked), and runs
# each fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/setup.sh"

run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "== $name: configure"
  cmake -S "$root" -B "$dir" -DMIME_BUILD_BENCH=ON "$@" >/dev/null
  echo "== $name: build"
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== $name: test"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIME_NO_EXCEPTIONS=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DMIME_SANITIZE=ON -DMIME_BUILD_BENCH=OFF

if [ -x "$root/fuzz/run.sh" ] && command -v clang++ >/dev/null; then
  echo "== fuzz: smoke run"
  FUZZ_SECONDS=${FUZZ_SECONDS:-20} "$root/fuzz/run.sh"
fi
echo "test.sh: all suites passed"
