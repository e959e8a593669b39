#!/usr/bin/env bash
# Checks each tool's --version and --help against its man page.
#
#   usage_test.sh VERSION MANDIR TOOL...
set -uo pipefail
version=$1
mandir=$2
shift 2
failures=0
fail() {
  echo "usage test: FAILED: $*" >&2
  failures=$((failures + 1))
}

for tool in "$@"; do
  name=$(basename "$tool")
  page=$mandir/$name.1

  out=$("$tool" --version 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "$name --version exited with $status"
  [ "$out" = "$name $version" ] || fail "$name --version printed '$out', not '$name $version'"

  help=$("$tool" --help 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "$name --help exited with $status"
  for code in 0 1 2; do
    grep -Eq "^  $code  " <<<"$help" || fail "$name --help lists no exit status $code"
  done

  if [ ! -f "$page" ]; then
    fail "$name has no man page $page"
    continue
  fi
  # The page is of this version of the package, and says what each option is.
  grep -q "^\.TH .*\"mimeburst $version\"" "$page" ||
    fail "$page: its .TH line does not name \"mimeburst $version\""
  for option in $(grep -Eo -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qF -- "${option//-/\\-}" "$page" || fail "$page does not describe $option"
  done
  grep -q '^\.SH EXIT STATUS' "$page" || fail "$page has no EXIT STATUS section"
  # Every command is in the SYNOPSIS, and its own options are described.
  synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$page")
  for command in $(sed -n '/^Subcommands:/,/^$/p' <<<"$help" | awk 'NR > 1 && NF { print $1 }'); do
    grep -qx "\.B $command" <<<"$synopsis" || fail "the SYNOPSIS of $page lacks $command"
    for option in $("$tool" "$command" --help 2>&1 | grep -Eo -- '--[a-z][a-z-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" "$page" || fail "$page does not describe $command $option"
    done
  done

  # Rendered as man(1) renders it, with every warning on.
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  elif command -v mandoc >/dev/null; then
    warnings=$(mandoc -T lint -W warning "$page" 2>&1)
    [ -z "$warnings" ] || fail "mandoc warns about $page: $warnings"
  else
    fail "neither groff nor mandoc is installed (Debian package groff-base) to check $page"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "usage: ok"
