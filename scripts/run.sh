#!/usr/bin/env bash
# The main job: installs what is missing, builds the tools in Release and
# bursts the sample message into the default store ./mailstore, printing the
# summary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DMIME_WERROR=ON \
  -DMIME_BUILD_TESTS=OFF -DMIME_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc 2>/dev/null || echo 2)" --target mimeburst mimecodec >/dev/null
# Named from the checkout's top, as the summary then names them.
build/release/tools/mimeburst/mimeburst --store mailstore samples/sample.eml "$@"
