#!/usr/bin/env bash
# The README's main job from a fresh clone: scripts/run.sh builds the tools and
# bursts the sample into ./mailstore of the clone, printing the summary; then
# the README's other examples, each compared with what it prints.
set -euo pipefail
src=$1
if ! git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  echo "SKIPPED: $src is not a git checkout"; exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$src" "$work/clone"
# The README's examples, the main job first, print what it says they print.
python3 "$src/tests/readme/readme_examples.py" "$work/clone/README.md" "$work/clone"
for f in 00000001.msg 00000001.1.txt 00000001.2.html 00000001.3.pdf; do
  test -s "$work/clone/mailstore/notes/01/$f" || { echo "missing $f"; exit 1; }
done
test -s "$work/clone/mailstore/store.db"
echo "main job from a fresh clone: ok"
