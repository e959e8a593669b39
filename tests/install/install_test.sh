#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and builds examples/embed.cpp
# against the installed copy from outside the source tree, with find_package
# and with pkg-config, then runs both builds on samples/sample.eml.
#
#   install_test.sh SOURCE_DIR BUILD_DIR [CXX]
set -euo pipefail
src=$1
build=$2
cxx=${3:-${CXX:-c++}}

fail() {
  echo "install test: FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install $build --prefix $prefix"; }

# What a user of the library and of the tools gets.
for f in include/mimeburst/mime/MIMENOTE.h include/mimeburst/store/store.h \
         include/mimeburst/base/base.h include/mimeburst/krt/krt.h \
         bin/mimeburst bin/mimecodec share/man/man1/mimeburst.1 share/man/man1/mimecodec.1; do
  [ -e "$prefix/$f" ] || fail "the installation lacks $f"
done
config=$(find "$prefix" -name mimeburstConfig.cmake | head -n 1)
pc=$(find "$prefix" -name mimeburst.pc | head -n 1)
[ -n "$config" ] || fail "the installation has no mimeburstConfig.cmake"
[ -n "$pc" ] || fail "the installation has no mimeburst.pc"
# Nothing installed may point back into the source or build tree, which a
# user's machine does not have.
if grep -rlF -e "$src" -e "$build" "$(dirname "$config")" "$pc" >"$work/leaks"; then
  fail "installed files name the source or build tree: $(tr '\n' ' ' <"$work/leaks")"
fi
# The private headers stay private.
if find "$prefix/include" -name LEXYY.h -o -name storeutil.h | grep -q .; then
  fail "a private header was installed"
fi

# The installed tools run from there (a shared build finds its libraries).
encoded=$(printf 'x' | "$prefix/bin/mimecodec" encode base64) ||
  fail "the installed mimecodec does not run"
[ "$encoded" = "eA==" ] || fail "the installed mimecodec encoded 'x' as '$encoded'"

# Every installed header compiles on its own, as C++14 and later (docs/api.md).
for header in $(cd "$prefix/include" && find mimeburst -name '*.h' | sort); do
  printf '#include "%s"\n' "$header" >"$work/header.cpp"
  "$cxx" -std=c++14 -fsyntax-only -I"$prefix/include" "$work/header.cpp" 2>"$work/header.log" ||
    { cat "$work/header.log" >&2; fail "the installed $header does not compile on its own as C++14"; }
done

# No name of ours is global, where it could clash with a server's own: every
# function and object the installed libraries define lies in namespace
# mimeburst.
command -v nm >/dev/null || fail "nm is missing (Debian package binutils)"
libs=$(find "$prefix" \( -name 'libmimeburst-*.a' -o -name 'libmimeburst-*.so' \) | sort)
[ -n "$libs" ] || fail "the installation has no libmimeburst-* library"
for lib in $libs; do
  case $lib in *.so) dyn=-D ;; *) dyn= ;; esac
  # shellcheck disable=SC2086  # -D or nothing
  # Strong definitions only: weak ones are the compiler's instances of
  # templates (the standard library's among them), which any object may hold.
  nm -C -g --defined-only $dyn "$lib" 2>/dev/null |
    awk '$2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    grep -vE '^(mimeburst::|typeinfo |vtable |VTT |guard variable |_init$|_fini$|_edata$|_end$|__bss_start$)' \
      >"$work/globals" || true
  if [ -s "$work/globals" ]; then
    head -n 20 "$work/globals" >&2
    fail "$(basename "$lib") defines names outside namespace mimeburst"
  fi
done

# Both builds start from a copy of the example outside the source tree.
cp "$src/examples/embed.cpp" "$work/embed.cpp"

echo "== install: find_package(mimeburst CONFIG REQUIRED)"
cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DEMBED_SOURCE="$work/embed.cpp" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package(mimeburst) did not configure"; }
cmake --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 ||
  { cat "$work/cmake-build.log" >&2; fail "embed.cpp did not build with find_package"; }

echo "== install: pkg-config --cflags --libs mimeburst"
command -v pkg-config >/dev/null || fail "pkg-config is missing (Debian package pkg-config)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
flags=$(pkg-config --cflags --libs mimeburst) || fail "pkg-config does not know mimeburst"
# A library outside the loader's paths (a shared build in a prefix of one's
# own) is found through the run path, as a user of such a prefix links it.
flags="$flags -Wl,-rpath,$(pkg-config --variable=libdir mimeburst)"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++20 -o "$work/embed-pc" "$work/embed.cpp" $flags >"$work/pc-build.log" 2>&1 ||
  { cat "$work/pc-build.log" >&2; fail "embed.cpp did not build with: $cxx $flags"; }

for exe in "$work/cmake-build/embed" "$work/embed-pc"; do
  rm -rf "$work/store"
  status=0
  out=$("$exe" "$src/samples/sample.eml" "$work/store" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$out" >&2
    fail "$exe exited with status $status on samples/sample.eml"
  fi
  echo "$out"
  grep -q "3 part(s), subject: Agenda for the quarterly review" <<<"$out" ||
    fail "$exe did not report the sample's 3 parts and subject"
done
echo "installed copy: ok"
