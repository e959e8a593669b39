#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS (default 60),
# seeded from fuzz/corpus/<target>/ and, for the message targets, the shared
# mail corpus when it is there. New inputs go to fuzz/out/<target>/corpus and
# findings to fuzz/out/<target>/ (crash-*, leak-*, timeout-*); the script fails
# on any finding.
#
#   FUZZ_SECONDS=600 fuzz/run.sh              # every target ten minutes
#   FUZZ_SECONDS=3600 fuzz/run.sh fuzz_parse  # one target an hour
#   FUZZ_JOBS=4 ...                           # build with at most four jobs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
# Not build/fuzz: that is where a build tree in build/ keeps the fuzz directory.
build="$root/build/fuzzers"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_scanner fuzz_parse fuzz_reparse fuzz_decoders fuzz_roundtrip fuzz_notepart
  fuzz_words)

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DMIME_BUILD_FUZZ=ON -DMIME_BUILD_TESTS=OFF -DMIME_BUILD_BENCH=OFF \
  -DMIME_BUILD_TOOLS=OFF -DMIME_WERROR=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "${targets[@]}" >/dev/null

shared="$root/../shared/corpus"
status=0
for t in "${targets[@]}"; do
  out="$root/fuzz/out/$t"
  mkdir -p "$out/corpus"
  seeds=("$root/fuzz/corpus/$t")
  case "$t" in
    fuzz_parse|fuzz_reparse|fuzz_notepart) [ -d "$shared" ] && seeds+=("$shared") ;;
  esac
  echo "fuzz: $t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       "$build/fuzz/$t" -max_total_time="$seconds" -max_len=262144 -timeout=25 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" \
       "$out/corpus" "${seeds[@]}" >"$out/log.txt" 2>&1; then
    echo "fuzz: $t FAILED (see $out/log.txt)"; tail -n 30 "$out/log.txt"; status=1
  else
    grep -E '^stat::number_of_executed_units' "$out/log.txt" | sed "s/^/fuzz: $t /" || true
  fi
done
exit $status
