#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when
# they are missing. As root it runs apt-get; otherwise it prints the command.
set -euo pipefail

PACKAGES=(
  cmake make g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libxml2-dev
  libpq-dev postgresql locales
  nlohmann-json3-dev libcli11-dev nettle-dev
  clang libclang-rt-14-dev clang-format
  groff-base zsh
  dovecot-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The tests' PostgreSQL server makes its cluster in en_US.UTF-8 where the
# machine has that locale (else C.UTF-8), as an administrator's cluster is:
# a locale whose collation and case folding are not those of C.
locale_missing=false
if ! locale -a 2>/dev/null | grep -qix 'en_US.utf8'; then
  locale_missing=true
fi

if [ ${#missing[@]} -eq 0 ] && ! $locale_missing; then
  exit 0
fi

if [ ${#missing[@]} -eq 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup: making the locale en_US.UTF-8"
    localedef -i en_US -c -f UTF-8 -A /usr/share/locale/locale.alias en_US.UTF-8
  else
    echo "setup: no locale en_US.UTF-8 (the PostgreSQL tests use C.UTF-8 instead);" \
      "run: sudo localedef -i en_US -c -f UTF-8 en_US.UTF-8" >&2
  fi
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The tests start PostgreSQL servers of their own in temporary directories;
  # the package's default cluster, a system service on a TCP port, is not
  # wanted, so it is not created when postgresql comes in here.
  if [[ " ${missing[*]} " == *" postgresql "* ]]; then
    mkdir -p /etc/postgresql-common/createcluster.d
    echo "create_main_cluster = false" >/etc/postgresql-common/createcluster.d/no-main-cluster.conf
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if ! locale -a 2>/dev/null | grep -qix 'en_US.utf8'; then
    echo "setup: making the locale en_US.UTF-8"
    localedef -i en_US -c -f UTF-8 -A /usr/share/locale/locale.alias en_US.UTF-8
  fi
else
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
