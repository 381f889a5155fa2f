#!/usr/bin/env bash
# Installs the packages a build needs (Debian/Ubuntu), and only those:
#   scripts/setup.sh demo   the library and the demo: compiler, CMake, Ninja
#                           and the two database clients' headers (the demo
#                           runs on SQLite, and on a PostgreSQL server it is
#                           given); ccache lets the test build reuse the
#                           demo's objects
#   scripts/setup.sh test   (the default) all of the above, and what the tests
#                           and benchmarks add: GoogleTest, Google Benchmark,
#                           the sqlite3 shell, a PostgreSQL server to test
#                           against, SOCI and Boost (the benchmarks' rivals),
#                           Clang with Python for the thread-safety check, and
#                           the locales' sources (tests make a decimal-comma
#                           and a Turkish locale with localedef)
set -euo pipefail
what=${1:-test}
packages=(cmake ninja-build g++ libsqlite3-dev libpq-dev ccache)
case "$what" in
  demo) ;;
  test) packages+=(libgtest-dev libgmock-dev libbenchmark-dev sqlite3 postgresql libsoci-dev libboost-dev clang python3 locales) ;;
  *) echo "usage: scripts/setup.sh [demo|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
