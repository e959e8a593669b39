#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and builds examples/embed.cpp
# (the store) and examples/parse_alone.cpp (the MIME library alone) against
# the installed copy from outside the source tree, with find_package and with
# pkg-config (its plain and its --static form), then runs every build on
# samples/sample.eml: embed into a store, parse_alone from a file
# descriptor, a pipe and memory.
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
         include/mimeburst/mime/MIMESOURCE.h include/mimeburst/note/note.h \
         include/mimeburst/base/base.h include/mimeburst/krt/krt.h \
         bin/mimeburst bin/mimecodec share/man/man1/mimeburst.1 share/man/man1/mimecodec.1; do
  [ -e "$prefix/$f" ] || fail "the installation lacks $f"
done
config=$(find "$prefix" -name mimeburstConfig.cmake | head -n 1)
pc=$(find "$prefix" -name mimeburst.pc | head -n 1)
[ -n "$config" ] || fail "the installation has no mimeburstConfig.cmake"
[ -n "$pc" ] || fail "the installation has no mimeburst.pc"
[ -e "$(dirname "$pc")/mimeburst-mimecore.pc" ] || fail "the installation has no mimeburst-mimecore.pc"
# Nothing installed may point back into the source or build tree, which a
# user's machine does not have.
if grep -rlF -e "$src" -e "$build" "$(dirname "$config")" "$(dirname "$pc")" >"$work/leaks"; then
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

# Every build starts from a copy of the example outside the source tree.
cp "$src/examples/embed.cpp" "$work/embed.cpp"
cp "$src/examples/parse_alone.cpp" "$work/parse_alone.cpp"
static_libs=no
case $libs in *.a*) static_libs=yes ;; esac

echo "== install: find_package(mimeburst CONFIG REQUIRED)"
cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DEMBED_SOURCE="$work/embed.cpp" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package(mimeburst) did not configure"; }
cmake --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 ||
  { cat "$work/cmake-build.log" >&2; fail "embed.cpp did not build with find_package"; }

echo "== install: find_package(mimeburst CONFIG REQUIRED COMPONENTS mimecore)"
# Neither SQLite nor nettle may be looked for: the MIME library needs neither.
cmake -S "$src/tests/install/consumer-mimecore" -B "$work/cmake-core-build" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DPARSE_SOURCE="$work/parse_alone.cpp" \
  -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  >"$work/cmake-core.log" 2>&1 ||
  { cat "$work/cmake-core.log" >&2; fail "find_package(mimeburst COMPONENTS mimecore) did not configure"; }
cmake --build "$work/cmake-core-build" >"$work/cmake-core-build.log" 2>&1 ||
  { cat "$work/cmake-core-build.log" >&2; fail "parse_alone.cpp did not build with find_package"; }

command -v pkg-config >/dev/null || fail "pkg-config is missing (Debian package pkg-config)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
# A library outside the loader's paths (a shared build in a prefix of one's
# own) is found through the run path, as a user of such a prefix links it.
rpath="-Wl,-rpath,$(pkg-config --variable=libdir mimeburst)"
# Builds $3 as $2 with the flags of pkg-config $4 of module $1.
pc_build() {
  local module=$1 exe=$2 source=$3 form=$4 extra=${5:-}
  local flags
  # shellcheck disable=SC2086  # the form is a word or nothing
  flags=$(pkg-config --cflags --libs $form "$module") || fail "pkg-config $form does not know $module"
  echo "== install: pkg-config --cflags --libs $form $module $extra"
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -std=c++20 $extra -o "$exe" "$source" $flags $rpath >"$work/pc-build.log" 2>&1 ||
    { cat "$work/pc-build.log" >&2; fail "$(basename "$source") did not build with: $cxx $extra $flags"; }
}
pc_build mimeburst "$work/embed-pc" "$work/embed.cpp" ""
pc_build mimeburst-mimecore "$work/parse-pc" "$work/parse_alone.cpp" ""
# What static linking needs: --static must know every library the private
# ones bring. With static libraries of ours and a static C library, the
# programs link wholly statically; else the --static flags link as they are.
static_flag=""
if [ "$static_libs" = yes ] && "$cxx" -print-file-name=libc.a | grep -q /; then
  static_flag=-static
fi
pc_build mimeburst "$work/embed-pc-static" "$work/embed.cpp" --static "$static_flag"
pc_build mimeburst-mimecore "$work/parse-pc-static" "$work/parse_alone.cpp" --static "$static_flag"

# The public decoders through the installed headers, as C++14.
cat >"$work/decoders.cpp" <<'CPP'
#include <cstdio>
#include <string>

#include "mimeburst/mime/MIMECODECS.h"
#include "mimeburst/mime/MIMEWORDS.h"

static void Append(void* context, const unsigned char* data, size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

int main() {
  std::string subject, name, decoded;
  const std::string raw = "=?utf-8?q?Caf=C3=A9?=";
  const std::string field = "attachment; filename*=utf-8''%E2%82%AC.pdf";
  mimeburst::mimewords::DecodeText(raw.data(), raw.size(), &subject);
  mimeburst::mimewords::FieldParameter(field.data(), field.size(), "filename", &name);
  mimeburst::MIMECodec* codec =
      mimeburst::MIMECodec::Create(mimeburst::MIMECodec::kBase64Decode, &Append, &decoded);
  if (codec == nullptr) return 1;
  codec->Put("aGVs", 4);
  codec->Put("bG8=", 4);
  codec->Finish();
  delete codec;
  std::printf("%s|%s|%s\n", subject.c_str(), name.c_str(), decoded.c_str());
  return 0;
}
CPP
pc_build mimeburst-mimecore "$work/decoders" "$work/decoders.cpp" "" -std=c++14
[ "$("$work/decoders")" = "Café|€.pdf|hello" ] || fail "the installed decoders gave '$("$work/decoders")'"

# A program of the MIME library alone has nothing of the store in it.
command -v readelf >/dev/null || fail "readelf is missing (Debian package binutils)"
for exe in "$work/cmake-core-build/parse_alone" "$work/parse-pc" "$work/parse-pc-static"; do
  if nm -C "$exe" 2>/dev/null | grep -qE ' (sqlite3_|nettle_|mimeburst::SSESSION::)' ||
    readelf -d "$exe" 2>/dev/null | grep -qE 'NEEDED.*(sqlite|nettle|mimeburst-store)'; then
    fail "$exe links the store, SQLite or nettle"
  fi
done

for exe in "$work/cmake-build/embed" "$work/embed-pc" "$work/embed-pc-static"; do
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

# From a file descriptor, from a pipe and from memory, the parts in a
# directory of ours.
for exe in "$work/cmake-core-build/parse_alone" "$work/parse-pc" "$work/parse-pc-static"; do
  for way in fd pipe memory; do
    rm -rf "$work/parts"
    mkdir "$work/parts"
    status=0
    case $way in
      fd) out=$("$exe" "$src/samples/sample.eml" "$work/parts" 2>&1) || status=$? ;;
      pipe) out=$(cat "$src/samples/sample.eml" | "$exe" - "$work/parts" 2>&1) || status=$? ;;
      memory) out=$("$exe" --memory "$src/samples/sample.eml" "$work/parts" 2>&1) || status=$? ;;
    esac
    if [ "$status" -ne 0 ]; then
      echo "$out" >&2
      fail "$exe exited with status $status on samples/sample.eml from $way"
    fi
    echo "$out"
    grep -q "3 part(s), subject: Agenda for the quarterly review" <<<"$out" ||
      fail "$exe did not report the sample's 3 parts and subject from $way"
    [ "$(find "$work/parts" -type f | wc -l)" -eq 3 ] ||
      fail "$exe from $way did not leave the 3 part files in its directory"
  done
done
echo "installed copy: ok"
