#!/usr/bin/env bash
# The README's main job from a fresh clone: scripts/run.sh builds the tools and
# bursts the sample into ./mailstore of the clone, printing the summary.
set -euo pipefail
src=$1
if ! git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  echo "SKIPPED: $src is not a git checkout"; exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$src" "$work/clone"
out=$("$work/clone/scripts/run.sh" 2>&1) || { echo "$out"; echo "run.sh failed"; exit 1; }
echo "$out"
grep -q "samples/sample.eml -> .*/mailstore/notes/00000001.msg: 3 parts" <<<"$out"
grep -q "subject  Agenda for the quarterly review" <<<"$out"
for f in 00000001.msg 00000001.1.txt 00000001.2.html 00000001.3.pdf; do
  test -s "$work/clone/mailstore/notes/$f" || { echo "missing $f"; exit 1; }
done
test -s "$work/clone/mailstore/store.db"
echo "main job from a fresh clone: ok"
