#!/usr/bin/env bash
# Checks zorv as its users take it (run by CI after a build):
# - `cmake --install` into a fresh prefix; examples/consumer built against it
#   by CMake (find_package) and by pkg-config, with the PostgreSQL driver
#   (zorv::pg, zorv-pg) where libpq is there, and run (reaching the server
#   ZORV_PG names, when set);
# - a SQLite-only consumer, by CMake (COMPONENTS sqlite) and by its own
#   pkg-config package (zorv-sqlite): nothing of PostgreSQL on its link line
#   or among the libraries it loads; the pkg-config one is built with the
#   README's command, rpath and all, and runs from the prefix with no
#   LD_LIBRARY_PATH;
# - each driver's one include (and zorv/zorvApi.h) names the whole road: the
#   caches in every form, the selectors, strategies and the keeper;
# - only the public headers are installed (what the umbrella headers and the
#   headers the docs name include; cmake/zorvInstall.cmake), and one
#   translation unit including every installed header compiles with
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
# Headers that only the libraries' sources and the tests include stay out.
for internal in zorv/types/dbTypeManager.h zorv/db/statementCache.h zorvsql/sqlCursor.h zorvsqlite/sqliteCursor.h \
  zorvpg/pgConnection.h; do
  if [ -e "$prefix/include/$internal" ]; then
    echo "installCheck: $internal, a header of the libraries' own, is installed" >&2
    exit 1
  fi
done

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

# Fails when a consumer's link command ($1, a file) or the libraries its
# binary ($2) loads name anything of PostgreSQL.
no_libpq() {
  if grep -E -q -- '-lpq\b|libpq|zorvpg|PostgreSQL' "$1"; then
    echo "installCheck: a SQLite-only consumer links PostgreSQL:" >&2
    cat "$1" >&2
    return 1
  fi
  if env -u LD_LIBRARY_PATH ldd "$2" | grep -E -q 'libpq|libzorvpg'; then
    echo "installCheck: $2 loads PostgreSQL's libraries:" >&2
    ldd "$2" >&2
    return 1
  fi
}

echo "-- SQLite-only consumer by CMake (COMPONENTS sqlite), as if libpq were not installed"
cmake -S examples/consumer -B "$work/consumer-sqlite" -G Ninja --no-warn-unused-cli -DCMAKE_PREFIX_PATH="$prefix" \
  -DCONSUMER_WITH_PG=OFF -DCMAKE_DISABLE_FIND_PACKAGE_PostgreSQL=ON >/dev/null
cmake --build "$work/consumer-sqlite" >/dev/null
if grep -q '^PostgreSQL_' "$work/consumer-sqlite/CMakeCache.txt"; then
  echo "installCheck: find_package(zorv COMPONENTS sqlite) looked for PostgreSQL" >&2
  exit 1
fi
ninja -C "$work/consumer-sqlite" -t commands consumer | tail -n 1 >"$work/consumer-sqlite.link"
cat "$work/consumer-sqlite.link"
no_libpq "$work/consumer-sqlite.link" "$work/consumer-sqlite/consumer"
"$work/consumer-sqlite/consumer"

echo "-- SQLite-only consumer by pkg-config (zorv-sqlite), run from the prefix as the README says"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
for m in zorv zorv-sqlite zorv-pg; do pkg-config --exists --print-errors "$m"; done
# The README's command, with this prefix for /opt/zorv.
# shellcheck disable=SC2046
link=(c++ -std=c++17 examples/consumer/main.cpp -o "$work/consumer-pc-sqlite"
  $(pkg-config --cflags --libs zorv-sqlite) -Wl,-rpath,$(pkg-config --variable=libdir zorv-sqlite))
echo "${link[*]}" >"$work/consumer-pc-sqlite.link"
"${link[@]}"
no_libpq "$work/consumer-pc-sqlite.link" "$work/consumer-pc-sqlite"
cat "$work/consumer-pc-sqlite.link"
env -u LD_LIBRARY_PATH "$work/consumer-pc-sqlite"

echo "-- consumer by pkg-config (zorv: every driver)"
withPg=()
if pkg-config --exists libpq; then withPg=(-DCONSUMER_WITH_PG); fi
# shellcheck disable=SC2046
c++ -std=c++17 "${withPg[@]}" examples/consumer/main.cpp -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs zorv) -Wl,-rpath,"$(pkg-config --variable=libdir zorv)"
env -u LD_LIBRARY_PATH "$work/consumer-pc" >/dev/null
if [ ${#withPg[@]} -gt 0 ]; then
  # shellcheck disable=SC2046
  c++ -std=c++17 "${withPg[@]}" examples/consumer/main.cpp -o "$work/consumer-pc-pg" \
    $(pkg-config --cflags --libs zorv-sqlite zorv-pg) -Wl,-rpath,"$(pkg-config --variable=libdir zorv-pg)"
  run_consumer "$work/consumer-pc-pg"
fi
unset PKG_CONFIG_PATH

echo "-- each driver's one include names the whole road"
for umbrella in zorv/zorvApi.h zorvsqlite/zorvSqlite.h zorvpg/zorvPg.h; do
  printf '#include "%s"\n%s\n' "$umbrella" '
namespace road {
zorv::ArcCache<zorv::ArcCacheMap>* a1;
zorv::ArcCache<zorv::ArcCacheHashMap>* a2;
zorv::ArcCacheST<zorv::ArcCacheMap>* a3;
zorv::LruCache<zorv::LruCacheMap>* l1;
zorv::LruCache<zorv::LruCacheHashMap>* l2;
zorv::LruCacheST<zorv::LruCacheHashMap>* l3;
zorv::VoidCache* v;
zorv::ComposedCache* c;
zorv::FakeExtendedCache* f;
zorv::SimpleCacheSelector* cs;
zorv::SimpleStrategySelector* ss;
zorv::CacheKeeper* k;
const zorv::Strategy* s[] = {&zorv::Strategy::eager, &zorv::Strategy::lazy, &zorv::Strategy::async,
                             &zorv::Strategy::xAccess};
zorv::UpdatingStrategy u = zorv::USAsync;
zorv::ReadingStrategy r = zorv::RSTimestamp;
}' >"$work/road.cpp"
  case "$umbrella" in
    zorvsqlite/*) echo 'zorv::SqliteDatabase* db;' >>"$work/road.cpp" ;;
    zorvpg/*) echo 'zorv::PgDatabase* db;' >>"$work/road.cpp" ;;
  esac
  c++ -std=c++17 -fsyntax-only -I"$prefix/include" "$work/road.cpp" ||
    { echo "installCheck: $umbrella does not name the whole road" >&2; exit 1; }
done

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
