#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs the whole test suite.
#   scripts/test.sh [ctest options...]
# Builds in build-test/, a directory of its own with the tests forced on, so a
# demo build (build-demo/) can never switch them off or leave stale test
# binaries behind; ctest fails when it finds no test to run. The suites over
# the mapping run on SQLite and on PostgreSQL: without ZORV_PG (a libpq
# connection string) a throwaway server is started for the run and stopped
# at its end (scripts/pgserver.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh build-test -DZORV_BUILD_TESTS=ON
source scripts/pgserver.sh
zorv_pg_start
ctest --test-dir build-test -j "$(nproc)" --output-on-failure --no-tests=error "$@"
