#!/usr/bin/env bash
# Runs the tests of first saves racing each other into a new store many times
# at once, on fewer cores than copies, so that the processes and threads of
# each run meet in every window the scheduler can open: the races of a loaded
# machine, which a single run on a quiet one passes. Each copy repeats the
# tests (--gtest_repeat); with a PostgreSQL test server at hand the same tests
# run over a PostgreSQL index too. The script fails when any run fails and
# shows the end of its log. No timing is checked.
#
#   scripts/stress.sh                        # the normal build in build/normal
#   scripts/stress.sh build/asan             # another build tree
#   STRESS_COPIES=12 STRESS_REPEAT=50 ...    # more copies, more rounds each
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-"$root/build/normal"}
copies=${STRESS_COPIES:-8}
repeat=${STRESS_REPEAT:-12}
filter=${STRESS_FILTER:-'PersistParallel.TwoProcessesOfEightThreadsSaveIntoOneStore:PersistParallel.FirstSavesIntoANewStoreRaceToCreateItsDatabase'}
binary="$build/tests/persist/persist_parallel_test"
[ -x "$binary" ] || {
  echo "stress.sh: $binary is not built (cmake --build $build --target persist_parallel_test)" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/mime-stress.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Half as many cores as copies (at least one): every copy is preempted often.
pin=()
if command -v taskset >/dev/null; then
  cores=$(nproc 2>/dev/null || echo 2)
  use=$(((copies + 1) / 2))
  [ "$use" -le "$cores" ] || use=$cores
  pin=(taskset -c "0-$((use - 1))")
fi

indexes=(sqlite)
if ctest --test-dir "$build" -N -R '^pg\.PersistParallel\.' 2>/dev/null | grep -q 'pg\.PersistParallel'; then
  indexes+=(postgresql)
fi

pids=()
logs=()
for index in "${indexes[@]}"; do
  for i in $(seq 1 "$copies"); do
    log="$work/$index-$i.log"
    mkdir -p "$work/tmp-$index-$i"
    (
      [ "$index" = postgresql ] && export MIME_TEST_INDEX=postgresql
      # The parses' temporary directories in the work directory (the tests'
      # stores and their server stay in TMPDIR, where the server's user may
      # go).
      MIME_TMPDIR="$work/tmp-$index-$i" "${pin[@]}" "$binary" --gtest_filter="$filter" --gtest_repeat="$repeat" >"$log" 2>&1
    ) &
    pids+=($!)
    logs+=("$log")
  done
done

# Nodes of one shared store bursting at once, each with its own recovering
# open: a node's open must never take another node's claimed name for a
# leftover. A few copies of the tool's test, each once.
nodes="$build/tests/tools/tools_postgres_test"
nodesFilter='ToolsPostgres.NodesBurstIntoOneStoreAtOnceAsOneNodeDoes'
nodeCopies=${STRESS_NODE_COPIES:-6}
nodeRuns=0
if [ -x "$nodes" ] && [[ " ${indexes[*]} " == *" postgresql "* ]]; then
  for i in $(seq 1 "$nodeCopies"); do
    log="$work/nodes-$i.log"
    mkdir -p "$work/tmp-nodes-$i"
    MIME_TMPDIR="$work/tmp-nodes-$i" "${pin[@]}" "$nodes" --gtest_filter="$nodesFilter" >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
    nodeRuns=$((nodeRuns + 1))
  done
fi

failed=0
for k in "${!pids[@]}"; do
  if ! wait "${pids[$k]}"; then
    failed=$((failed + 1))
    echo "stress.sh: a run failed: $(basename "${logs[$k]}")" >&2
    grep -E 'Failure|FAILED|ERROR' "${logs[$k]}" | head -n 20 >&2 || true
  fi
done
runs=$(((${#pids[@]} - nodeRuns) * repeat))
if [ "$failed" -ne 0 ]; then
  echo "stress.sh: FAILED: $failed of ${#pids[@]} copies (${indexes[*]}) failed" >&2
  exit 1
fi
echo "stress.sh: $runs rounds of the racing first saves passed (${indexes[*]}, $copies copies each)"
[ "$nodeRuns" -eq 0 ] || echo "stress.sh: $nodeRuns runs of nodes bursting into one store at once passed"
