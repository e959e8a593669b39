#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks the formatting of the
# sources, then configures, builds and runs every test with CTest twice, once
# in a normal build (the library built without exceptions, which proves it
# throws none) and once under
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks checked), runs the
# thread tests under ThreadSanitizer, runs the racing first saves many times at
# once (scripts/stress.sh), and runs each fuzz target for a short bounded
# time. Between them, an installed copy of the normal build is used the way a
# program that embeds the library uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/setup.sh"

# Formatting first: every tracked source must be as the committed
# .clang-format writes it, so that a diff never mixes layout with change.
echo "== format: clang-format --dry-run -Werror"
command -v clang-format >/dev/null || {
  echo "test.sh: FAILED: clang-format is missing (Debian package clang-format)" >&2
  exit 1
}
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t sources < <(git -C "$root" ls-files '*.cpp' '*.h')
else
  mapfile -t sources < <(cd "$root" && find mime platform tools tests bench fuzz examples \
    -name '*.cpp' -o -name '*.h' | sort)
fi
if ! format_out=$(clang-format --dry-run -Werror "${sources[@]}" 2>&1); then
  echo "$format_out" | head -n 40 >&2
  echo "test.sh: FAILED: these sources are not formatted as .clang-format says:" >&2
  echo "$format_out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/  \1/p' | sort -u >&2
  echo "test.sh: run clang-format -i on them and commit the result" >&2
  exit 1
fi

run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "== $name: configure"
  cmake -S "$root" -B "$dir" -DMIME_WERROR=ON -DMIME_BUILD_BENCH=ON "$@" >/dev/null
  echo "== $name: build"
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== $name: test"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 | tee "$dir/ctest.log"
  count_tests "$dir/ctest.log"
}

# Adds up what each CTest run passed, for the summary line at the end.
passed_total=0
count_tests() {
  local n
  n=$(sed -n 's/.* tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n 1)
  passed_total=$((passed_total + ${n:-0}))
}

run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIME_NO_EXCEPTIONS=ON

# The library as a user of it gets it: the normal build installed into a
# temporary prefix, and examples/embed.cpp built against that copy from a
# directory of its own (find_package, then pkg-config) and run. The normal
# suite's CTest runs it too; here it is a step of its own, so that a failure
# says plainly that the installed copy is at fault.
echo "== install: cmake --install into a temporary prefix, embed.cpp and parse_alone.cpp built against it"
"$root/tests/install/install_test.sh" "$root" "$root/build/normal" || {
  echo "test.sh: FAILED: the installed copy does not build or run examples/embed.cpp" >&2
  exit 1
}
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DMIME_SANITIZE=ON -DMIME_BUILD_BENCH=OFF

# Parses on many threads at once, under ThreadSanitizer: only the thread tests
# are built here, so this stays short.
echo "== tsan: configure, build, test"
cmake -S "$root" -B "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIME_WERROR=ON -DMIME_TSAN=ON \
  -DMIME_BUILD_BENCH=OFF -DMIME_BUILD_TOOLS=OFF >/dev/null
cmake --build "$root/build/tsan" -j "$jobs" --target reliability_threads_test >/dev/null
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$root/build/tsan" -R '^Threads\.' --output-on-failure --timeout 900 \
  | tee "$root/build/tsan/ctest.log"
count_tests "$root/build/tsan/ctest.log"

# The races of first saves into a new store, run many times at once on fewer
# cores than runs: a quiet machine passes them once, a loaded one must too.
echo "== stress: racing first saves, many runs at once (scripts/stress.sh)"
"$root/scripts/stress.sh" "$root/build/normal"

if [ -x "$root/fuzz/run.sh" ] && command -v clang++ >/dev/null; then
  echo "== fuzz: smoke run"
  # The smoke run stops on crashes, leaks and files left behind; the burst
  # round trips of fuzz_parse and fuzz_reparse are compared in the longer runs
  # (fuzz/run.sh) and in the replay of their kept inputs (ctest, above).
  MIME_FUZZ_ROUNDTRIP=0 FUZZ_SECONDS=${FUZZ_SECONDS:-20} "$root/fuzz/run.sh"
fi
echo "test.sh: all suites passed"
echo "$passed_total passed, 0 failed"
