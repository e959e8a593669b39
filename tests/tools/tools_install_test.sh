#!/usr/bin/env bash
# What an installed copy gives an administrator besides the programs: the
# shells' completion where bash-completion and zsh look for it, the man pages
# and the documents; the installed completion works with the installed tool.
#
#   tools_install_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail() {
  echo "tools install test: FAILED: $*" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install $build --prefix $prefix"; }
for f in bin/mimeburst share/bash-completion/completions/mimeburst \
         share/zsh/site-functions/_mimeburst share/man/man1/mimeburst.1 share/man/man3/mimeburst.3 \
         share/doc/mimeburst/tools.md share/doc/mimeburst/api.md \
         share/doc/mimeburst/man/mimeburst.1; do
  [ -s "$prefix/$f" ] || fail "the installation lacks $f"
done
# The library's page renders without a warning, and its example compiles
# against the installed headers.
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man3/mimeburst.3" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about mimeburst.3: $warnings"
fi
sed -n '/^\.EX$/,/^\.EE$/p' "$prefix/share/man/man3/mimeburst.3" | sed '1d;$d' |
  sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$work/example.cpp"
grep -q MIMENOTEParse "$work/example.cpp" || fail "mimeburst.3 has no example program"
"${CXX:-c++}" -std=c++20 -fsyntax-only -I"$prefix/include" "$work/example.cpp" 2>"$work/example.log" ||
  { cat "$work/example.log" >&2; fail "the example of mimeburst.3 does not compile"; }

# The completion as bash-completion loads it: the tool on the PATH.
cd "$work"
XDG_CONFIG_HOME=$work/none "$prefix/bin/mimeburst" --store s -q "$prefix/share/doc/mimeburst/tools.md" \
  >/dev/null 2>&1 || true
offered=$(PATH=$prefix/bin:$PATH XDG_CONFIG_HOME=$work/none bash --norc -c '
  source "$1"
  COMP_WORDS=(mimeburst --store s sh); COMP_CWORD=3; _mimeburst; echo "${COMPREPLY[*]}"
  COMP_WORDS=(mimeburst --store s show ""); COMP_CWORD=4; _mimeburst; echo "${COMPREPLY[*]}"
' bash "$prefix/share/bash-completion/completions/mimeburst")
[ "$offered" = "show
1" ] || fail "the installed bash completion offered '$offered'"
echo "tools install: ok"
