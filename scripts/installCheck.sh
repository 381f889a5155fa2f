#!/usr/bin/env bash
# Checks zorv as its users take it (run by CI after a build):
# - `cmake --install` into a fresh prefix; examples/consumer built against it
#   by CMake (find_package) and by pkg-config, with the PostgreSQL driver
#   (zorv::pg) where libpq is there, and run (reaching the server ZORV_PG
#   names, when set);
# - one translation unit including every installed header compiles with
#   -Wall -Wextra -Wpedantic -Wshadow -Werror (tests/install);
# - as a subdirectory of another project, zorv configures its libraries only.
#   scripts/installCheck.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "-- install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/zorvmeta/metaSupport.h"
test -f "$prefix/lib/cmake/zorv/zorvConfig.cmake"
readelf -d "$prefix/lib/libzorv.so" | grep -q "SONAME.*libzorv\.so\.[0-9]"
test -f "$prefix/include/zorvpg/pgDatabase.h"
readelf -d "$prefix/lib/libzorvpg.so" | grep -q "SONAME.*libzorvpg\.so\.[0-9]"

# Runs a consumer; with ZORV_PG set it must have reached that server.
run_consumer() {
  local out
  out=$("$1")
  echo "$out"
  if [ -n "${ZORV_PG:-}" ] && ! grep -q "^consumer: reached " <<<"$out"; then
    echo "installCheck: $1 did not reach the PostgreSQL server" >&2
    return 1
  fi
}

echo "-- consumer by CMake"
cmake -S examples/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
run_consumer "$work/consumer/consumer"

echo "-- consumer by pkg-config"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --exists --print-errors zorv
withPg=()
if pkg-config --exists libpq; then withPg=(-DCONSUMER_WITH_PG); fi
# shellcheck disable=SC2046
c++ -std=c++17 "${withPg[@]}" examples/consumer/main.cpp -o "$work/consumer-pc" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs zorv) -Wl,-rpath,"$prefix/lib"
run_consumer "$work/consumer-pc"

echo "-- every public header with strict warnings"
cmake -S tests/install -B "$work/headers" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/headers"

echo "-- as a subproject: libraries only"
cmake -S tests/install/subproject -B "$work/sub" -G Ninja -DZORV_SOURCE_DIR="$PWD" >/dev/null
targets=$(ninja -C "$work/sub" -t targets all)
for t in zorvsqlite zorvpg consumer; do
  grep -q "^$t:" <<<"$targets" || { echo "installCheck: target $t missing in the subproject" >&2; exit 1; }
done
for t in demo readme_example zorv_root_test mapping_bench; do
  if grep -q "^\(zorv/bin/\)\?$t:" <<<"$targets"; then echo "installCheck: the subproject builds $t" >&2; exit 1; fi
done
echo "installCheck: install, consumers, headers and subproject passed"
